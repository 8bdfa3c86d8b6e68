// Numbers of device families whose classes this module does not carry, so that scripts can
// name them already: the log's device-name width and the Pellix puck's LED patterns.

%constant int QV_LOG_DEVICE_NAME_LEN = 20;

%constant int PellixPuck_LEDPatterns_Continuous_Red = 16;
%constant int PellixPuck_LEDPatterns_Continuous_Yellow = 17;
%constant int PellixPuck_LEDPatterns_Continuous_Green = 18;
%constant int PellixPuck_LEDPatterns_Continuous_Blue = 19;
%constant int PellixPuck_LEDPatterns_Continuous_Magenta = 20;
%constant int PellixPuck_LEDPatterns_Flashing_Red = 21;
%constant int PellixPuck_LEDPatterns_Flashing_Yellow = 22;
%constant int PellixPuck_LEDPatterns_Flashing_Green = 23;
%constant int PellixPuck_LEDPatterns_Flashing_Blue = 24;
%constant int PellixPuck_LEDPatterns_Flashing_Magenta = 25;
%constant int PellixPuck_LEDPatterns_Spin_Red = 26;
%constant int PellixPuck_LEDPatterns_Spin_Yellow = 27;
%constant int PellixPuck_LEDPatterns_Spin_Green = 28;
%constant int PellixPuck_LEDPatterns_Spin_Blue = 29;
%constant int PellixPuck_LEDPatterns_Spin_Magenta = 30;
%constant int PellixPuck_LEDPatterns_RainbowCycle = 31;
