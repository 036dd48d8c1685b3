// Italian texts of the resource library (Resource_IT.so, language block
// 001004e4). One row per number: {number, text}; the rules are in en.cpp.

#include <iterator>

#include "ResourceTables.h"

namespace quorlane::resource {
namespace {

constexpr Text kTexts[] = {
    // Tray menu item "test now"
    {1001, u"Mostra l'avanzamento del test"},  // while a test runs
    {1002, u"Esegui test ora"},  // when idle
    // Tray tooltip: base tooltip, average download and upload of the last good test
    // (each with its unit), local time of that test
    {1003, u"%s\nDownload medio (ultimo test): %s\nUpload medio (ultimo test): %s\nUltimo test: %s"},
    {1004, u"%s\nNessuna connessione a Internet trovata\nDownload medio (ultimo test): %s\nUpload medio (ultimo test): %s\nUltimo test: %s"},
    {1005, u"Quorlane Agent non riesce a contattare i propri server. Controlla la connessione a Internet."},
    {1006, u"Quorlane Agent"},
    // Test status dialog, status line at the end of a run
    {1007, u"Test completati. Fai clic su \"Visualizza risultati\" per registrarti e vedere i risultati."},
    {1008, u"Test completati. Fai clic su \"Visualizza risultati\" per vedere i risultati."},
    {1009, u"Test completati."},
    // Refusals of a forced test run
    {1010, u"Impossibile eseguire i test: questo computer non ha ancora un ID agente o non ha un percorso verso Internet."},
    {1011, u"Impossibile eseguire i test: l'orologio non è ancora sincronizzato o i dati della connessione sono incompleti."},
    {1012, u"Al momento non ci sono test da eseguire, oppure l'agente è occupato. Riprova più tardi."},
    {1013, u"Impossibile eseguire i test: non è stato possibile ottenere la configurazione dei test più recente."},
    // Scheduler balloons
    {1014, u"Sei connesso a Internet. Non è stato possibile identificare il tuo fornitore di servizi Internet."},
    {1015, u"Sei connesso a Internet tramite %s."},
    {1016, u"Questo computer è ora registrato. I primi test inizieranno a breve."},
    {1017, u"Non è stato possibile registrare questo computer. Quorlane Agent riproverà più tardi."},
    {1018, u"Vuoi arrestare Quorlane Agent? Nessun test verrà eseguito finché non verrà riavviato."},
    // About dialog: agent id and profile; agent version and line speed library version
    {1019, u"ID agente: %d\nProfilo: %d"},
    {1020, u"Versione %s (libreria di velocità della linea %s)"},
    // Test status dialog
    {1021, u"Quorlane Agent - Stato dei test"},
    {1022, u"Chiudi"},
    {1023, u"Visualizza risultati"},
    {1024, u"Nessun test in corso."},
    {1025, u"Non è stato possibile eseguire i test. Apri la finestra dello stato dei test per i dettagli."},
    {1026, u"I test online sono stati completati. "},
    {1027, u"Fai clic qui per registrarti e vedere i risultati."},
    {1028, u"Fai clic qui per vedere i risultati."},
    {1029, u"Non è stata configurata alcuna pagina dei risultati, quindi i risultati non possono essere visualizzati."},
    // Module display names
    {1030, u"Ping"},
    {1031, u"Ricerca DNS"},
    {1032, u"Download di pagina web"},
    {1033, u"Velocità della linea"},
    // Start-up failures
    {1034, u"Quorlane Agent non è riuscito a leggere le proprie impostazioni. Reinstalla l'agente."},
    {1035, u"Quorlane Agent non è riuscito a caricare la propria configurazione."},
    // Results and registration pages
    {1036, u"L'indirizzo della pagina dei risultati non è ancora noto. Riprova più tardi."},
    {1037, u"Questo computer non ha ancora un ID agente, quindi non ci sono risultati da mostrare. Riprova più tardi."},
    {1038, u"L'indirizzo della pagina di registrazione non è ancora noto. Riprova più tardi."},
    {1039, u"Questo computer non ha ancora un ID agente, quindi non può essere registrato. Riprova più tardi."},
    {1040, u"Internet non è raggiungibile. Controlla la connessione."},
    // Module descriptions, formatted with the test instance number
    {1041, u"Test ping %d in corso..."},
    {1042, u"Test DNS %d in corso..."},
    {1043, u"Test della pagina web %d in corso..."},
    {1044, u"Test della velocità della linea %d in corso..."},
    // Line speed retry: test instance, attempts made so far
    {1045, u"Test della velocità della linea %d: nuovo tentativo (tentativi finora: %d)..."},
    // Traceroute display name and description
    {1047, u"Traceroute"},
    {1049, u"Test traceroute %d in corso..."},
    // Settings dialog: the service did not save the settings
    {1051, u"Impossibile salvare le impostazioni: il servizio Quorlane Agent non è in esecuzione o non ha risposto."},
    // Units of the figures the tray shows: a number already in the locale's format
    {1200, u"%s Mbit/s"},
    {1201, u"%s Gbit/s"},
    {1202, u"%s ms"},
    // A line of figures: label, value
    {1203, u"%s: %s"},
    // Connection details dialog
    {1204, u"Dettagli della connessione"},
    {1205, u"Questo computer"},
    {1206, u"Interfaccia"},
    {1207, u"Velocità del collegamento"},
    {1208, u"sconosciuta"},
    {1209, u"Indirizzo locale"},
    {1210, u"Server DNS"},
    {1211, u"nessuno trovato"},
    {1212, u"Connessione a Internet"},
    {1213, u"Richiesta al servizio Quorlane Agent in corso..."},
    {1214, u"Non disponibile: il servizio Quorlane Agent non è connesso."},
    {1215, u"Non disponibile: il servizio Quorlane Agent non ha risposto."},
    {1216, u"Provider Internet"},
    {1217, u"Indirizzo pubblico"},
    {1218, u"Velocità media di download (ultimo test)"},
    {1219, u"Velocità media di upload (ultimo test)"},
    {1220, u"Ping (ultimo test)"},
    {1221, u"Ultimo test"},
    {1222, u"Latenza a riposo"},
    {1223, u"Latenza sotto carico"},
    {1224, u"Non è stato ancora eseguito alcun test della velocità della linea."},
    // Plot of the last 30 days
    {1225, u"Velocità di download, mediana giornaliera degli ultimi 30 giorni"},
    {1226, u"Mbit/s"},
    {1227, u"Nessuno storico della velocità: il servizio non è connesso."},
    {1228, u"Nessuna velocità di download misurata negli ultimi 30 giorni."},
    {1229, u"Nessuno storico della velocità: il servizio non ha risposto."},
    // Test status dialog: the figures of the test that just ended, and the status line before the first test
    {1230, u"Risultati di questo test"},
    {1231, u"Download"},
    {1232, u"Upload"},
    {1233, u"Ping"},
    {1234, u"Ricerca DNS"},
    {1235, u"Pagina web"},
    {1236, u"Preparazione dei test in corso..."},
    // A page that could not be opened: the link to copy follows the text
    {1237, u"Impossibile aprire la pagina: nessun browser web trovato. Copia questo collegamento in un browser web:"},
    {1238, u"Copia collegamento"},
    // Settings dialog: title and the four message preferences
    {1239, u"Impostazioni di Quorlane Agent"},
    {1240, u"Mostra un messaggio quando viene rilevata una nuova connessione del provider"},
    {1241, u"Avvisami quando il mio provider non funziona o non risponde"},
    {1242, u"Consenti messaggi occasionali sulle prestazioni di Internet"},
    {1243, u"Mostra un messaggio ogni volta che vengono eseguiti i test online"},
    // Results page: the clock could not be synchronised
    {1244, u"Impossibile contattare i server di sincronizzazione dell'ora NTP. Al momento non è possibile visualizzare i risultati."},
};

// Labels of menu 101: the popup's title by menu number, the items by command id.
constexpr Text kMenuTexts[] = {
    {101, u"Quorlane Agent"},
    {32773, u"Esegui test ora"},
    {40001, u"Visualizza i miei risultati"},
    {32785, u"Registra questo computer"},
    {32779, u"Dettagli della connessione..."},
    {32787, u"Riprendi i test"},
    {32788, u"Sospendi per 5 minuti"},
    {32789, u"Sospendi per 30 minuti"},
    {32790, u"Sospendi per 2 ore"},
    {32791, u"Sospendi per 45 giorni"},
    {40002, u"Impostazioni..."},
    {32783, u"Cerca una nuova versione"},
    {32776, u"Mostra stato"},
    {40004, u"Installa il servizio"},
    {57664, u"Informazioni su Quorlane Agent..."},
    {8, u"Esci"},
};

}  // namespace

extern const Language kLanguage = {kTexts, std::size(kTexts), kMenuTexts, std::size(kMenuTexts)};

}  // namespace quorlane::resource
