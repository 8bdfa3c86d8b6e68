// Packet serial of a RoboClaw motor controller on one serial port: frames each command with the
// device address and a CRC-16/XMODEM, checks the acknowledgement or the reply checksum, and offers
// one method per device command. Each exchange (request, reply, resends) holds the handler's lock,
// so the devices of one controller, sharing its link, can run their commands at the same time.
#pragma once

#include "QV_API/Export.h"

#include <cstdint>
#include <initializer_list>
#ifndef SWIG
#include <mutex>
#endif
#include <string>
#include <vector>

#include "QV_API_Hardware/SerialComHandler.h"

namespace QV_API_EXPORT Kelvara {

class RoboClaw_ComHandler : public SerialComHandler {
public:
    uint16_t crc = 0; // running checksum of the packet being sent or received

    std::string className() override;
    ~RoboClaw_ComHandler() override;
    static std::string staticClassName();

    void crc_clear();
    void crc_update(uint8_t data);
    uint16_t crc_get();
    // CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final XOR.
    static uint16_t crc16Step(uint16_t crc, uint8_t data);
#ifndef SWIG
    static uint16_t crc16(const std::vector<uint8_t>& bytes);
#endif

#ifndef SWIG
    // Address, command and data bytes, then the CRC; true when the device acknowledges (0xFF).
    // A wrong answer resends the packet (three packets at most); a timeout ends at once.
    bool write_n(const std::vector<uint8_t>& bytes);
    bool write_n(std::initializer_list<uint8_t> bytes) { return write_n(std::vector<uint8_t>(bytes)); }
    // One request for outputs.size() 32-bit values. The outputs are written only when the reply's
    // CRC matches; a mismatch or a timeout returns false without a new request.
    bool read_n(uint8_t address, uint8_t command, std::initializer_list<uint32_t*> outputs);
#endif

    uint8_t Read1(uint8_t address, uint8_t command, bool* valid);
    uint16_t Read2(uint8_t address, uint8_t command, bool* valid);
    uint32_t Read4(uint8_t address, uint8_t command, bool* valid);
    uint32_t Read4_1(uint8_t address, uint8_t command, uint8_t* status, bool* valid);

    bool ForwardM1(uint8_t address, uint8_t speed);
    bool BackwardM1(uint8_t address, uint8_t speed);
    bool SetMinVoltageMainBattery(uint8_t address, uint8_t voltage);
    bool SetMaxVoltageMainBattery(uint8_t address, uint8_t voltage);
    bool ForwardM2(uint8_t address, uint8_t speed);
    bool BackwardM2(uint8_t address, uint8_t speed);
    bool ForwardBackwardM1(uint8_t address, uint8_t speed);
    bool ForwardBackwardM2(uint8_t address, uint8_t speed);
    bool ForwardMixed(uint8_t address, uint8_t speed);
    bool BackwardMixed(uint8_t address, uint8_t speed);
    bool TurnRightMixed(uint8_t address, uint8_t speed);
    bool TurnLeftMixed(uint8_t address, uint8_t speed);
    bool ForwardBackwardMixed(uint8_t address, uint8_t speed);
    bool LeftRightMixed(uint8_t address, uint8_t speed);
    // ForwardM1 for a duty of 0 or more, BackwardM1 with the magnitude otherwise (low byte).
    bool ForwardBackwardDutyM1(uint8_t address, int duty);

    uint32_t ReadEncM1(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    uint32_t ReadEncM2(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    uint32_t ReadSpeedM1(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    uint32_t ReadSpeedM2(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    bool ResetEncoders(uint8_t address);
    // Reads the version text (zero-terminated) into `version`, which holds at least 48 bytes.
    bool ReadVersion(uint8_t address, char* version);
    bool SetEncM1(uint8_t address, int value);
    bool SetEncM2(uint8_t address, int value);
    uint16_t ReadMainBatteryVoltage(uint8_t address, bool* valid = nullptr);
    uint16_t ReadLogicBatteryVoltage(uint8_t address, bool* valid = nullptr);
    bool SetMinVoltageLogicBattery(uint8_t address, uint8_t voltage);
    bool SetMaxVoltageLogicBattery(uint8_t address, uint8_t voltage);
    bool SetM1VelocityPID(uint8_t address, float kp, float ki, float kd, uint32_t qpps);
    bool SetM2VelocityPID(uint8_t address, float kp, float ki, float kd, uint32_t qpps);
    uint32_t ReadISpeedM1(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    uint32_t ReadISpeedM2(uint8_t address, uint8_t* status = nullptr, bool* valid = nullptr);
    bool DutyM1(uint8_t address, uint16_t duty);
    bool DutyM2(uint8_t address, uint16_t duty);
    bool DutyM1M2(uint8_t address, uint16_t duty1, uint16_t duty2);
    bool SpeedM1(uint8_t address, uint32_t speed);
    bool SpeedM2(uint8_t address, uint32_t speed);
    bool SpeedM1M2(uint8_t address, uint32_t speed1, uint32_t speed2);
    bool SpeedAccelM1(uint8_t address, uint32_t accel, uint32_t speed);
    bool SpeedAccelM2(uint8_t address, uint32_t accel, uint32_t speed);
    bool SpeedAccelM1M2(uint8_t address, uint32_t accel, uint32_t speed1, uint32_t speed2);
    bool SpeedDistanceM1(uint8_t address, uint32_t speed, uint32_t distance, uint8_t buffer = 0);
    bool SpeedDistanceM2(uint8_t address, uint32_t speed, uint32_t distance, uint8_t buffer = 0);
    bool SpeedDistanceM1M2(uint8_t address, uint32_t speed1, uint32_t distance1, uint32_t speed2,
                           uint32_t distance2, uint8_t buffer = 0);
    bool SpeedAccelDistanceM1(uint8_t address, uint32_t accel, uint32_t speed, uint32_t distance,
                              uint8_t buffer = 0);
    bool SpeedAccelDistanceM2(uint8_t address, uint32_t accel, uint32_t speed, uint32_t distance,
                              uint8_t buffer = 0);
    bool SpeedAccelDistanceM1M2(uint8_t address, uint32_t accel, uint32_t speed1, uint32_t distance1,
                                uint32_t speed2, uint32_t distance2, uint8_t buffer = 0);
    bool ReadBuffers(uint8_t address, uint8_t& depth1, uint8_t& depth2);
    bool ReadPWMs(uint8_t address, int16_t& pwm1, int16_t& pwm2);
    bool ReadCurrents(uint8_t address, int16_t& current1, int16_t& current2);
    bool SpeedAccelM1M2_2(uint8_t address, uint32_t accel1, uint32_t speed1, uint32_t accel2,
                          uint32_t speed2);
    bool SpeedAccelDistanceM1M2_2(uint8_t address, uint32_t accel1, uint32_t speed1, uint32_t distance1,
                                  uint32_t accel2, uint32_t speed2, uint32_t distance2, uint8_t buffer = 0);
    bool DutyAccelM1(uint8_t address, uint16_t duty, uint32_t accel);
    bool DutyAccelM2(uint8_t address, uint16_t duty, uint32_t accel);
    bool DutyAccelM1M2(uint8_t address, uint16_t duty1, uint32_t accel1, uint16_t duty2, uint32_t accel2);
    bool ReadM1VelocityPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& qpps);
    bool ReadM2VelocityPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& qpps);
    bool SetMainVoltages(uint8_t address, uint16_t min, uint16_t max);
    bool SetLogicVoltages(uint8_t address, uint16_t min, uint16_t max);
    bool ReadMinMaxMainVoltages(uint8_t address, uint16_t& min, uint16_t& max);
    bool ReadMinMaxLogicVoltages(uint8_t address, uint16_t& min, uint16_t& max);
    bool SetM1PositionPID(uint8_t address, float kp, float ki, float kd, uint32_t kiMax, uint32_t deadzone,
                          uint32_t min, uint32_t max);
    bool SetM2PositionPID(uint8_t address, float kp, float ki, float kd, uint32_t kiMax, uint32_t deadzone,
                          uint32_t min, uint32_t max);
    bool ReadM1PositionPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& kiMax,
                           uint32_t& deadzone, uint32_t& min, uint32_t& max);
    bool ReadM2PositionPID(uint8_t address, float& kp, float& ki, float& kd, uint32_t& kiMax,
                           uint32_t& deadzone, uint32_t& min, uint32_t& max);
    bool SpeedAccelDeccelPositionM1(uint8_t address, uint32_t accel, uint32_t speed, uint32_t deccel,
                                    uint32_t position, uint8_t buffer = 0);
    bool SpeedAccelDeccelPositionM2(uint8_t address, uint32_t accel, uint32_t speed, uint32_t deccel,
                                    uint32_t position, uint8_t buffer = 0);
    bool SpeedAccelDeccelPositionM1M2(uint8_t address, uint32_t accel1, uint32_t speed1, uint32_t deccel1,
                                      uint32_t position1, uint32_t accel2, uint32_t speed2, uint32_t deccel2,
                                      uint32_t position2, uint8_t buffer = 0);
    bool SetM1DefaultAccel(uint8_t address, uint32_t accel);
    bool SetM2DefaultAccel(uint8_t address, uint32_t accel);
    bool SetPinFunctions(uint8_t address, uint8_t s3mode, uint8_t s4mode, uint8_t s5mode);
    bool GetPinFunctions(uint8_t address, uint8_t& s3mode, uint8_t& s4mode, uint8_t& s5mode);
    bool SetDeadBand(uint8_t address, uint8_t min, uint8_t max);
    bool GetDeadBand(uint8_t address, uint8_t& min, uint8_t& max);
    bool ReadEncoders(uint8_t address, uint32_t& enc1, uint32_t& enc2);
    bool ReadISpeeds(uint8_t address, uint32_t& ispeed1, uint32_t& ispeed2);
    bool RestoreDefaults(uint8_t address);
    bool ReadTemp(uint8_t address, uint16_t& temp);
    bool ReadTemp2(uint8_t address, uint16_t& temp);
    uint32_t ReadError(uint8_t address, bool* valid = nullptr);
    bool ReadEncoderModes(uint8_t address, uint8_t& m1mode, uint8_t& m2mode);
    bool SetM1EncoderMode(uint8_t address, uint8_t mode);
    bool SetM2EncoderMode(uint8_t address, uint8_t mode);
    bool WriteNVM(uint8_t address);
    bool ReadNVM(uint8_t address);
    bool SetConfig(uint8_t address, uint16_t config);
    bool GetConfig(uint8_t address, uint16_t& config);
    bool SetM1MaxCurrent(uint8_t address, uint32_t max);
    bool SetM2MaxCurrent(uint8_t address, uint32_t max);
    bool ReadM1MaxCurrent(uint8_t address, uint32_t& max);
    bool ReadM2MaxCurrent(uint8_t address, uint32_t& max);
    bool SetPWMMode(uint8_t address, uint8_t mode);
    bool GetPWMMode(uint8_t address, uint8_t& mode);

    // Names and descriptions of the set bits of a ReadError word, each list without a trailing
    // separator; a word of 0 gives two empty texts.
    static void getErrorCodeString(uint32_t word, std::string& names, std::string& texts);

    // Why the calling thread's last exchange failed ("no reply", "the reply's checksum did not
    // match", ...), empty after a success. Kept per thread, since the columns of one controller
    // share a handler from their own command threads.
    static std::string failureReason();

private:
#ifndef SWIG
    // Held for one whole exchange; `crc` and the serial handler's read state belong to it.
    std::mutex exchangeMutex;
#endif
    // One request: address and command out, `count` data bytes and the CRC in. Returns whether
    // the CRC matches; a timeout or port error is thrown by the serial handler.
    bool request(uint8_t address, uint8_t command, size_t count, std::vector<uint8_t>& data);
    // Up to three requests until the CRC matches.
    bool requestRetried(uint8_t address, uint8_t command, size_t count, std::vector<uint8_t>& data);
    // `size` value bytes (and a status byte when `status` is given); `passTimeout` lets a timeout
    // reach the caller instead of reporting an invalid value.
    uint32_t readValue(uint8_t address, uint8_t command, size_t size, uint8_t* status, bool* valid,
                       bool passTimeout);
    bool readPair16(uint8_t address, uint8_t command, uint16_t& first, uint16_t& second);
    bool readPair8(uint8_t address, uint8_t command, uint8_t& first, uint8_t& second);
    bool readVelocityPID(uint8_t address, uint8_t command, float& kp, float& ki, float& kd, uint32_t& qpps);
    bool readPositionPID(uint8_t address, uint8_t command, float& kp, float& ki, float& kd, uint32_t& kiMax,
                         uint32_t& deadzone, uint32_t& min, uint32_t& max);
};

} // namespace Kelvara
