// Numbers of device families whose classes this module does not carry, so that scripts can
// name them already: the log's device-name width, the Kino Flo DMX personalities and the ExoLight
// drive modes and trigger types.

%constant int QV_LOG_DEVICE_NAME_LEN = 20;

%constant int KinoFlo_P1_CCT_8b_3 = 1;
%constant int KinoFlo_P2_GEL_8b_6 = 2;
%constant int KinoFlo_P3_RGB_8b_6 = 3;
%constant int KinoFlo_P4_FX_8b_8 = 4;
%constant int KinoFlo_P5_xy_8b_3 = 5;
%constant int KinoFlo_P6_CCT_16b_4 = 6;
%constant int KinoFlo_P7_GEL_16b_7 = 7;
%constant int KinoFlo_P8_RGB_16b_7 = 8;
%constant int KinoFlo_P9_FX_16b_9 = 9;
%constant int KinoFlo_P10_xy_16b_4 = 10;
%constant int KinoFlo_P11_CCT_8b_3 = 11;
%constant int KinoFlo_P12_CCT_16b_5 = 12;
%constant int KinoFlo_P13_Gel_8b_3 = 13;
%constant int KinoFlo_P14_Gel_16b_5 = 14;
%constant int KinoFlo_P15_HS_8b_4 = 15;
%constant int KinoFlo_P16_HS_16b_8 = 16;
%constant int KinoFlo_P17_RGB_8b_5 = 17;
%constant int KinoFlo_P18_RGB_16b_10 = 18;
%constant int KinoFlo_P19_CIE_xy_8b_3 = 19;
%constant int KinoFlo_P20_CIE_xy_16b_6 = 20;
%constant int KinoFlo_P21_FX_8b_8 = 21;
%constant int KinoFlo_P22_FX_16b_10 = 22;
%constant int KinoFlo_P23_CCT_AND_HS_8b_7 = 23;
%constant int KinoFlo_P24_CCT_AND_HS_16b_13 = 24;
%constant int KinoFlo_P25_CCT_AND_RGB_8b_8 = 25;
%constant int KinoFlo_P26_CCT_AND_RGB_16b_15 = 26;
%constant int KinoFlo_P27_xy1_AND_xy2_8b_6 = 27;
%constant int KinoFlo_P28_xy1_AND_xy2_16b_12 = 28;
%constant int KinoFlo_P29_CCT_AND_TDRGB_8b_9 = 29;
%constant int KinoFlo_P30_CCT_AND_TDRGB_16b_15 = 30;

%constant int ExoLightDriveMode_DC = 0;
%constant int ExoLightDriveMode_Strobe = 1;
%constant int ExoLightDriveMode_Voltage = 2;

%constant int TriggerType_Internal = 0;
%constant int TriggerType_External = 1;
