#pragma once

// Which of the instrument window's commands and settings the operator may use now. The window
// only applies these; the rules are the instrument's.
struct InstrumentEnabling {
    bool connect = false;
    bool disconnect = false;
    bool comPortLibrary = false;
    bool emissionOff = true;
    bool startServer = false;
    bool stopServer = false;
    bool restartServer = false;
    bool ipPort = false;
    bool connectionType = false; // with the head's host and port
    bool comPort = false;        // with its chooser
    bool setTime = true;
    bool headFileTools = false;      // service mode: ADC input, format, write and read file
    bool serviceHeadPanel = false;   // service mode: turbo/gain/decimation and benchmarks
    bool instrumentSettings = false; // the instrument and noise floor groups: real heads only
};
