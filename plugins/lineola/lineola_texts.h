#pragma once
// The texts of the barcode scanner device: trace-log and debug lines, events.

namespace lineola {

// Trace log (also written to the debug output, except the first).
constexpr char kLogInicio[] = "Lineola::inicio";
constexpr char kLogProbeFailed[] = "Lineola: ST_NOT_INITIALIZED : AutoScan returned false\n";
// Windows-1252: "límite", "inicialización", "podrá".
constexpr char kLogProbeLimit[] =
    "Lineola:Superado el l\xEDmite de intentos de inicializaci\xF3n. El dispositivo no se "
    "podr\xE1 utilizar mientras no se vuelva a conectar y no se reinicie el servicio "
    "VeltDriver.\n";

// Debug output only.
constexpr char kDebugReady[] = "Lineola::Ready()\n";
constexpr char kDebugAutoScan[] = "Lineola Invoking AutoScan...";
constexpr char kDebugCannotOpen[] = "Lineola: unable to open device\n";
constexpr char kDebugReading[] = "Lineola::process() :  ST_READING_DOCUMENT ...\n";
constexpr char kDebugCannotWrite[] = "Lineola: Unable to write()\n";

// Events.
constexpr char kEventReadFailed[] = "_ERROR_:";
constexpr char kEventReadFailedValue[] = "_INFO_DEVICE_OUTPUT_BYTES";
constexpr char kEventReadFailedBody[] = "Lineola: Unable to read";

}  // namespace lineola
