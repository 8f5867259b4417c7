/*
 * Looks up user-facing texts by key in a fixed table of English, Swedish and Spanish wording, in
 * the language currently chosen for the whole process. A hash from key to table row is built once,
 * on the first lookup. Every text() overload ends in the one that takes a language, which falls
 * back from a missing translation to English and from an unknown key to the key itself. The active
 * language is an atomic shared by all callers, and setLanguage signals through a single notifier
 * only when the language really changes.
 */
#include "texts/Messages.h"

#include <QHash>
#include <atomic>

namespace {

// One row of the table. The key and the texts are string literals with static storage, so the
// index keeps pointers to rows and not copies. The English text is filled on every row, and a null
// translation falls back to it.
struct MessageText {
    const char* key;
    const char* english;
    const char* swedish; // nullptr: the English text is used
    const char* spanish; // nullptr: the English text is used
};

// The Swedish column leaves out the texts that clients receive as protocol words ("OK",
// "failed", "Finished", "VIRTUAL", ...): a client program must not see them change with the
// operator's language.
constexpr MessageText table[] = {
    // Keys the server code uses.
    {"strtc_AppTitle", "TarnServer v %s", "TarnServer v %s", nullptr},
    {"strtc_FieldTitles", "Name,Serial,Connection,Emission,Port,Status",
     "Namn,Serienummer,Anslutning,Emission,Port,Status", nullptr},
    {"strtc_NewInstrument", "New instrument", "Nytt instrument", "Nuevo instrumento"},
    {"strtc_TARNServerIP", "Server IP", "Serverns IP", nullptr},
    {"strtc_FormTitle", "%s (Serial: %s)", "%s (Serienummer: %s)", nullptr},
    {"strtc_Virtual", "VIRTUAL", nullptr, nullptr},
    {"strtc_Connected", "Connected", "Ansluten", "Conectado"},
    {"strtc_Notconnected", "Not connected", "Inte ansluten", "No conectado"},
    {"strtc_ON", "ON", "PÅ", nullptr},
    {"strtc_OFF", "OFF", "AV", nullptr},
    {"strtc_Connections", "%d connections", "%d anslutningar", nullptr},
    {"strtc_Inactive", "Inactive", "Inaktiv", "Inactivo"},
    {"strtc_ServerInactive", "Server inactive", "Servern är inaktiv", nullptr},
    {"strtc_ConnectionsActive", "%d connections active", "%d anslutningar aktiva", nullptr},
    {"strtc_ConnectingToPort", "Connecting to port ", "Ansluter till port ", nullptr},
    {"strtc_ServerListening", "Server listening", "Servern lyssnar", nullptr},
    {"strtc_ServerFailed", "Unable to start server", "Det gick inte att starta servern", nullptr},
    {"strtc_ServerStopped", "Server stopped", "Servern har stoppats", "Servidor detenido"},
    {"strtc_Closing", "Closing", "Stänger", "Cerrando"},
    {"strtc_Register", "Register", "Register", "Registro"},
    {"strtc_Value", "Value", "Värde", "Valor"},
    {"strtc_ClientConnected", "New client connected (IP = %s)", "Ny klient ansluten (IP = %s)",
     nullptr},
    {"strtc_ClientDisonnected", "Client disconnected (IP = %s)",
     "Klienten har kopplats från (IP = %s)", nullptr},
    {"strtc_ClientNowPrimary", "You are now the primary client", "Du är nu den primära klienten",
     nullptr},
    {"strtc_NotPrimaryClient", "Another client already connected, you are client number %d",
     "En annan klient är redan ansluten, du är klient nummer %d", nullptr},
    {"strtc_ClientTimeout", "Client timeout", nullptr, nullptr},
    {"strtc_ClientError", "Client error, closing connection", "Klientfel, anslutningen stängs",
     nullptr},
    {"strtc_SendTextFailed", "Send text failed", "Det gick inte att skicka texten", nullptr},
    {"strtc_ErrorFollows", "Error: ", "Fel: ", nullptr},
    {"strtc_Failed", "failed", nullptr, nullptr},
    {"strtc_IncorrectParamNumber", "Incorrect number of parameters", "Felaktigt antal parametrar",
     nullptr},
    {"strtc_ParamNotNumber", "\"%s\" is not a valid number!", "\"%s\" är inte ett giltigt tal!",
     nullptr},
    {"strtc_ExpectedONOFF", "Expected ON or OFF", "ON eller OFF förväntades", nullptr},
    {"strtc_SetAmpGainBadParam", "SET AmpGain, unknown parameter", "SET AmpGain, okänd parameter",
     nullptr},
    {"strtc_UnknownCommand", "Error: unknown command", "Fel: okänt kommando", nullptr},
    {"strtc_OK", "OK", nullptr, nullptr},
    {"strtc_StartingScan", "OK, starting scan", nullptr, nullptr},
    {"strtc_ScanFinished", "Finished", nullptr, nullptr},
    {"strtc_UserReset", "Reset by user request", "Återställning på användarens begäran", nullptr},
    {"strtc_Date", "Date", "Datum", "Fecha"},
    {"strtc_Time", "Time", "Tid", "Hora"},
    {"strtc_PacketTimeout", "Packet Timeout", "Tidsgränsen för paketet överskreds", nullptr},
    {"strtc_ConnectionNotWorking", "Connection opened but communication failed!",
     "Anslutningen öppnades men kommunikationen misslyckades!", nullptr},
    {"strtc_ConnectionFailed", "Connection failed", "Anslutningen misslyckades", nullptr},
    {"strtc_ConnectingToInstrument", "Connecting to instrument", "Ansluter till instrumentet",
     nullptr},
    {"strtc_ConnectionEstablished", "Connection established", "Anslutningen har upprättats",
     nullptr},
    {"strtc_ConfirmEmissionOff", "Emission is ON, would you like to turn it off?",
     "Emissionen är PÅ, vill du stänga av den?", nullptr},
    {"strtc_SoftwareVersion", "Software Version ", "Programversion ", nullptr},
    {"strtc_ECUSerial", "ECU Serial No ", "ECU serienummer ", nullptr},
    {"strtc_ECUInternalTemp", "ECU Internal Temp ", "ECU intern temperatur ", nullptr},
    {"strtc_OpeningCOMPort", "Opening serial Port", "Öppnar serieporten", nullptr},
    {"strtc_COMPortOpened", "Serial port opened successfully", "Serieporten öppnades", nullptr},
    {"strtc_COMPortFailed", "Serial port not found or in use!",
     "Serieporten hittades inte eller används redan!", nullptr},
    {"strtc_ClosingCOMPort", "Closing serial port", "Stänger serieporten", nullptr},
    {"strtc_COMPortClosed", "Serial port closed succesfully", "Serieporten stängdes", nullptr},
    {"strtc_COMPortClosingFailed", "ERROR serial port won't close!",
     "FEL: serieporten går inte att stänga!", nullptr},
    {"strtc_COMTimeout", "Serial port timeout", "Tidsgränsen för serieporten överskreds", nullptr},
    {"strtc_SerialPortError", "Serial port error", "Fel på serieporten", nullptr},
    {"strtc_TCPConnectFailed", "Failed to connect to %s:%s", "Det gick inte att ansluta till %s:%s",
     nullptr},
    {"strtc_ClientSocketError", "Instrument socket error", "Socketfel mot instrumentet", nullptr},
    {"strtc_Emission", "Emission", "Emission", nullptr},
    {"strtc_EmissionOn", "Emission on", "Emission på", nullptr},
    {"strtc_EmissionOff", "Emission off", "Emission av", nullptr},
    {"strtc_Filament", "Filament", "Glödtråd", nullptr},
    {"strtc_MassSEMParked", "Mass and SEM parked", "Massa och SEM parkerade", nullptr},
    // Keys kept for the translation data but used by no server code; the wording is ours.
    {"strtc_AppHint", "TarnServer", "TarnServer", nullptr},
    {"strtc_InterlockFailed", "Interlock failed", "Förreglingsfel", nullptr},
    {"strtc_CantCalcNoiseFloor", "Unable to calculate the noise floor",
     "Det gick inte att beräkna brusgolvet", nullptr},
    {"strtc_SetFloorsFailed", "Setting the noise floors failed",
     "Det gick inte att ställa in brusgolven", nullptr},
    {"strtc_SetAveragingFailed", "Setting the averaging failed",
     "Det gick inte att ställa in medelvärdesbildningen", nullptr},
    {"strtc_SEMVoltageSet", "SEM voltage set", "SEM-spänningen är inställd", nullptr},
    {"strtc_SetSEMFailed", "Setting the SEM voltage failed",
     "Det gick inte att ställa in SEM-spänningen", nullptr},
    {"strtc_SetECUFailed", "Setting the ECU failed", "Det gick inte att ställa in ECU:n", nullptr},
    {"strtc_SetVacuumPumpFailed", "Setting the vacuum pump failed",
     "Det gick inte att ställa in vakuumpumpen", nullptr},
    {"strtc_SetPumpsFailed", "Setting the pumps failed", "Det gick inte att ställa in pumparna",
     nullptr},
    {"strtc_SetStreamFailed", "Setting the stream failed", "Det gick inte att ställa in flödet",
     nullptr},
    {"strtc_SetUnitsFailed", "Setting the units failed", "Det gick inte att ställa in enheterna",
     nullptr},
    {"strtc_SettlingTimeFailed", "Setting the settling time failed",
     "Det gick inte att ställa in insvängningstiden", nullptr},
    {"strtc_BadASCANParams", "Bad ASCAN parameters", "Felaktiga ASCAN-parametrar", nullptr},
    {"strtc_RFSetTo", "RF set to ", "RF inställd på ", nullptr},
    {"strtc_AmpBWSet", "Amplifier bandwidth set", "Förstärkarens bandbredd är inställd", nullptr},
    {"strtc_OutsideMassRange", "Outside the mass range", "Utanför massområdet", nullptr},
    {"strtc_HTParamBad", "Bad HT parameter", "Felaktig HT-parameter", nullptr},
    {"strtc_TempRequestFailed", "Temperature request failed", "Begäran om temperatur misslyckades",
     nullptr},
    {"strtc_RequestingTemp", "Requesting temperature", "Begär temperatur", nullptr},
    {"strtc_ReadSoftVerFailed", "Reading the software version failed",
     "Det gick inte att läsa programversionen", nullptr},
    {"strtc_SetMassFailedAt", "Setting the mass failed at ",
     "Det gick inte att ställa in massan vid ", nullptr},
    {"strtc_SetEmissionFailed", "Setting the emission failed",
     "Det gick inte att ställa in emissionen", nullptr},
    {"strtc_SetRFFreqFailed", "Setting the RF frequency failed",
     "Det gick inte att ställa in RF-frekvensen", nullptr},
    {"strtc_SetDCOffsetFailed", "Setting the DC offset failed",
     "Det gick inte att ställa in DC-förskjutningen", nullptr},
    {"strtc_SetMassOffset", "Mass offset set", "Massförskjutningen är inställd", nullptr},
    {"strtc_SetMassMult", "Mass multiplier set", "Massmultiplikatorn är inställd", nullptr},
    {"strtc_SetAmpBWFailed", "Setting the amplifier bandwidth failed",
     "Det gick inte att ställa in förstärkarens bandbredd", nullptr},
    {"strtc_SetAmpBandWidthFailed", "Setting the amplifier bandwidth failed",
     "Det gick inte att ställa in förstärkarens bandbredd", nullptr},
    {"strtc_SetAmpGailFailed", "Setting the amplifier gain failed",
     "Det gick inte att ställa in förstärkarens förstärkning", nullptr},
    {"strtc_SetMassFailed", "Setting the mass failed", "Det gick inte att ställa in massan",
     nullptr},
    {"strtc_SetSourceCurrentFailed", "Setting the source current failed",
     "Det gick inte att ställa in källströmmen", nullptr},
    {"strtc_SetEEnergyFailed", "Setting the electron energy failed",
     "Det gick inte att ställa in elektronenergin", nullptr},
    {"strtc_SetSourceVoltageFailed", "Setting the source voltage failed",
     "Det gick inte att ställa in källspänningen", nullptr},
    {"strtc_SetFocusFailed", "Setting the focus failed", "Det gick inte att ställa in fokus",
     nullptr},
    {"strtc_ConnectionAccpeted", "Connection accepted", "Anslutningen accepterades", nullptr},
    {"strtc_BadAmpRead", "Bad amplifier reading", "Felaktig avläsning av förstärkaren", nullptr},
    {"strtc_ReadIDFailed", "Reading the ID failed", "Det gick inte att läsa ID", nullptr},
    {"strtc_UnrecognizedSET", "Unrecognized SET command", "Okänt SET-kommando", nullptr},
    {"strtc_UnrecognizedRead", "Unrecognized READ command", "Okänt READ-kommando", nullptr},
    {"strtc_PreheatingFilament", "Preheating filament", "Förvärmer glödtråden", nullptr},
    {"strtc_ParamIncorrect", "Incorrect parameter", "Felaktig parameter", nullptr},
    {"strtc_MailFailed", "Sending mail failed", "Det gick inte att skicka e-post", nullptr},
    {"strtc_MailOK", "Mail sent", "E-post skickad", nullptr},
    {"strtc_ClientDisconnected", "Client disconnected", "Klienten har kopplats från", nullptr},
    {"strtc_NewClientConnected", "New client connected", "Ny klient ansluten", nullptr},
    {"strtc_MachineOnLine", "Machine on line", "Maskinen är ansluten", nullptr},
    {"strtc_SetAllDacsFailed", "Setting all DACs failed", "Det gick inte att ställa in alla DAC:ar",
     nullptr},
    {"strtc_InvalidParameter", "Invalid parameter", "Ogiltig parameter", nullptr},
    {"strtc_NoConfigSpecified", "No configuration specified", "Ingen konfiguration angiven",
     nullptr},
    {"strtc_ConfigFileLocked", "Configuration file locked", "Konfigurationsfilen är låst", nullptr},
    {"strtc_UDPServerStartError", "Unable to start the UDP server",
     "Det gick inte att starta UDP-servern", nullptr},
    {"strtc_ConfigNotFound", "Configuration not found", "Konfigurationen hittades inte", nullptr},
    {"strtc_InstrumentBusy", "Instrument busy", "Instrumentet är upptaget", nullptr},
    {"strtc_ResetCrashed", "Reset crashed", "Återställningen kraschade", nullptr},
    {"strtc_ReadDateTimeFailed", "Reading the date and time failed",
     "Det gick inte att läsa datum och tid", nullptr},
    {"strtc_ResetFailed", "Reset failed", "Återställningen misslyckades", nullptr},
    {"strtc_EmissionFailed", "Emission failed", "Emissionen misslyckades", nullptr},
    {"strtc_Emission Read Failed", "Reading the emission failed",
     "Det gick inte att läsa emissionen", nullptr},
};

// A function-local static is initialised once, even when the first lookups come from several
// threads at the same time. Pointers into table stay valid for the whole run because table is a
// static array.
const QHash<QString, const MessageText*>& index() {
    static const QHash<QString, const MessageText*> byKey = [] {
        QHash<QString, const MessageText*> built;
        // A key given twice would keep only its last row, because insert replaces the value.
        // keys() would still list both occurrences.
        for (const MessageText& entry : table)
            built.insert(QString::fromLatin1(entry.key), &entry);
        return built;
    }();
    return byKey;
}

// value() with a nullptr default turns a missing key into nullptr, the one "not found" result
// every caller tests. Keys match exactly, letter case included, so "strtc_ok" is unknown.
const MessageText* find(const QString& key) {
    return index().value(key, nullptr);
}

// Returns the row's own text in one language, or nullptr where the table leaves it out. For
// strtc_Virtual, English gives "VIRTUAL" while Swedish and Spanish give nullptr, so the English
// word is what every operator and client sees.
const char* ownText(const MessageText& entry, Language language) {
    switch (language) {
    case Language::English:
        return entry.english;
    case Language::Swedish:
        return entry.swedish;
    case Language::Spanish:
        return entry.spanish;
    }
    // Reached only for a value outside the three named languages, such as one cast from an
    // integer. text() then falls back to English, and hasOwnText answers false.
    return nullptr;
}

// The language text() uses when it is given none. It is atomic so lookups on any thread can read
// it while the operator changes it. It stays English until setLanguage is called.
std::atomic<Language> active{Language::English};

} // namespace

// The key is read as Latin-1, which matches the ASCII keys of the table.
QString Messages::text(const char* key) {
    return text(QString::fromLatin1(key));
}

// The active language is read once per call, so a single lookup uses one language even if it is
// switched at the same moment.
QString Messages::text(const QString& key) {
    return text(key, language());
}

QString Messages::text(const QString& key, Language language) {
    const MessageText* entry = find(key);
    // An unknown key comes back as it stands, so a missing row shows up in the interface as its
    // key rather than as an empty text.
    if (!entry) return key;
    const char* own = ownText(*entry, language);
    // A null translation falls back to English: strtc_Connected in Spanish gives "Conectado", but
    // strtc_ON in Spanish gives "ON", while Swedish gives "PÅ". The literals are decoded as UTF-8,
    // so Swedish letters such as å, ä and ö come out as single characters.
    return QString::fromUtf8(own ? own : entry->english);
}

// Tells a real translation from the English fallback that text() would give. For ("strtc_OK",
// Swedish) it answers false even though text() returns "OK", and for an unknown key it answers
// false in every language.
bool Messages::hasOwnText(const QString& key, Language language) {
    const MessageText* entry = find(key);
    return entry && ownText(*entry, language);
}

// text() cannot tell an unknown key apart, because it returns the key; this lookup can.
bool Messages::isKnown(const QString& key) {
    return find(key) != nullptr;
}

// Keys come in table order, not hash order, and every row is included, so a caller walking all
// keys sees them in the order the table lists them.
QStringList Messages::keys() {
    QStringList all;
    for (const MessageText& entry : table)
        all.append(QString::fromLatin1(entry.key));
    return all;
}

// An atomic load, so a reader on another thread gets either the old or the new language, never a
// mix.
Language Messages::language() {
    return active.load();
}

void Messages::setLanguage(Language language) {
    // exchange stores the new language and returns the old one in one step. If two threads set the
    // same new language, only one sees a change and languageChanged is emitted once. Setting the
    // current language again emits nothing.
    if (active.exchange(language) != language) emit notifier().languageChanged();
}

// One notifier for the whole process. Receivers connect to its languageChanged signal to learn
// that text() now answers in another language.
MessagesNotifier& Messages::notifier() {
    // Created on first use and initialised once even if several threads ask at the same time. It
    // lives until the program ends, so connections to it stay valid throughout.
    static MessagesNotifier instance;
    return instance;
}
