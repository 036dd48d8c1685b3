// Spanish texts of the resource library (Resource_ES.so, language block
// 000a04e4). One row per number: {number, text}; the rules are in en.cpp.

#include <iterator>

#include "ResourceTables.h"

namespace quorlane::resource {
namespace {

constexpr Text kTexts[] = {
    // Tray menu item "test now"
    {1001, u"Ver el progreso de la prueba"},  // while a test runs
    {1002, u"Probar ahora"},  // when idle
    // Tray tooltip: base tooltip, average download and upload of the last good test
    // (each with its unit), local time of that test
    {1003, u"%s\nDescarga media (última prueba): %s\nSubida media (última prueba): %s\nÚltima prueba: %s"},
    {1004, u"%s\nNo se ha encontrado ninguna conexión a Internet\nDescarga media (última prueba): %s\nSubida media (última prueba): %s\nÚltima prueba: %s"},
    {1005, u"Quorlane Agent no puede comunicarse con sus servidores. Compruebe su conexión a Internet."},
    {1006, u"Quorlane Agent"},
    // Test status dialog, status line at the end of a run
    {1007, u"Pruebas terminadas. Haga clic en \"Ver resultados\" para registrarse y consultar sus resultados."},
    {1008, u"Pruebas terminadas. Haga clic en \"Ver resultados\" para consultar sus resultados."},
    {1009, u"Pruebas terminadas."},
    // Refusals of a forced test run
    {1010, u"No se pueden realizar las pruebas: este equipo aún no tiene identificador de agente o no tiene ruta a Internet."},
    {1011, u"No se pueden realizar las pruebas: el reloj aún no está sincronizado o faltan datos de la conexión."},
    {1012, u"No hay pruebas pendientes en este momento o el agente está ocupado. Vuelva a intentarlo más tarde."},
    {1013, u"No se pueden realizar las pruebas: no se ha podido obtener la configuración de pruebas más reciente."},
    // Scheduler balloons
    {1014, u"Está conectado a Internet. No se ha podido identificar a su proveedor de Internet."},
    {1015, u"Está conectado a Internet a través de %s."},
    {1016, u"Este equipo ya está registrado. Las primeras pruebas comenzarán en breve."},
    {1017, u"No se ha podido registrar este equipo. Quorlane Agent volverá a intentarlo más tarde."},
    {1018, u"¿Desea detener Quorlane Agent? No se realizará ninguna prueba hasta que vuelva a iniciarse."},
    // About dialog: agent id and profile; agent version and line speed library version
    {1019, u"Identificador de agente: %d\nPerfil: %d"},
    {1020, u"Versión %s (biblioteca de velocidad de línea %s)"},
    // Test status dialog
    {1021, u"Quorlane Agent - Estado de las pruebas"},
    {1022, u"Cerrar"},
    {1023, u"Ver resultados"},
    {1024, u"No hay ninguna prueba en curso."},
    {1025, u"No se han podido realizar las pruebas. Abra la ventana de estado de las pruebas para ver los detalles."},
    {1026, u"Las pruebas en línea han terminado. "},
    {1027, u"Haga clic aquí para registrarse y consultar sus resultados."},
    {1028, u"Haga clic aquí para consultar sus resultados."},
    {1029, u"No se ha configurado ninguna página de resultados, por lo que no se pueden mostrar."},
    // Module display names
    {1030, u"Ping"},
    {1031, u"Consulta DNS"},
    {1032, u"Descarga de página web"},
    {1033, u"Velocidad de línea"},
    // Start-up failures
    {1034, u"Quorlane Agent no ha podido leer sus ajustes. Vuelva a instalar el agente."},
    {1035, u"Quorlane Agent no ha podido cargar su configuración."},
    // Results and registration pages
    {1036, u"Todavía no se conoce la dirección de la página de resultados. Vuelva a intentarlo más tarde."},
    {1037, u"Este equipo aún no tiene identificador de agente, por lo que no hay resultados que mostrar. Vuelva a intentarlo más tarde."},
    {1038, u"Todavía no se conoce la dirección de la página de registro. Vuelva a intentarlo más tarde."},
    {1039, u"Este equipo aún no tiene identificador de agente, por lo que no se puede registrar. Vuelva a intentarlo más tarde."},
    {1040, u"No se puede acceder a Internet. Compruebe su conexión."},
    // Module descriptions, formatted with the test instance number
    {1041, u"Realizando la prueba de ping %d..."},
    {1042, u"Realizando la prueba de DNS %d..."},
    {1043, u"Realizando la prueba de página web %d..."},
    {1044, u"Realizando la prueba de velocidad de línea %d..."},
    // Line speed retry: test instance, attempts made so far
    {1045, u"Prueba de velocidad de línea %d: reintentando (intentos realizados: %d)..."},
    // Traceroute display name and description
    {1047, u"Trazado de ruta"},
    {1049, u"Realizando el trazado de ruta %d..."},
    // Settings dialog: the service did not save the settings
    {1051, u"No se puede guardar la configuración: el servicio de Quorlane Agent no está en ejecución o no ha respondido."},
    // Units of the figures the tray shows: a number already in the locale's format
    {1200, u"%s Mbit/s"},
    {1201, u"%s Gbit/s"},
    {1202, u"%s ms"},
    // A line of figures: label, value
    {1203, u"%s: %s"},
    // Connection details dialog
    {1204, u"Detalles de la conexión"},
    {1205, u"Este equipo"},
    {1206, u"Interfaz"},
    {1207, u"Velocidad del enlace"},
    {1208, u"desconocida"},
    {1209, u"Dirección local"},
    {1210, u"Servidores DNS"},
    {1211, u"no se ha encontrado ninguno"},
    {1212, u"Conexión a Internet"},
    {1213, u"Consultando al servicio de Quorlane Agent..."},
    {1214, u"No disponible: el servicio de Quorlane Agent no está conectado."},
    {1215, u"No disponible: el servicio de Quorlane Agent no ha respondido."},
    {1216, u"Proveedor de Internet"},
    {1217, u"Dirección pública"},
    {1218, u"Velocidad media de descarga (última prueba)"},
    {1219, u"Velocidad media de subida (última prueba)"},
    {1220, u"Ping (última prueba)"},
    {1221, u"Última prueba"},
    {1222, u"Latencia en reposo"},
    {1223, u"Latencia con carga"},
    {1224, u"Todavía no se ha realizado ninguna prueba de velocidad de línea."},
    // Plot of the last 30 days
    {1225, u"Velocidad de descarga, mediana diaria de los últimos 30 días"},
    {1226, u"Mbit/s"},
    {1227, u"Sin historial de velocidad: el servicio no está conectado."},
    {1228, u"No se ha medido ninguna velocidad de descarga en los últimos 30 días."},
    {1229, u"Sin historial de velocidad: el servicio no ha respondido."},
    // Test status dialog: the figures of the test that just ended, and the status line before the first test
    {1230, u"Resultados de esta prueba"},
    {1231, u"Descarga"},
    {1232, u"Subida"},
    {1233, u"Ping"},
    {1234, u"Consulta DNS"},
    {1235, u"Página web"},
    {1236, u"Preparando las pruebas..."},
    // A page that could not be opened: the link to copy follows the text
    {1237, u"No se ha podido abrir la página: no se ha encontrado ningún navegador web. Copie este enlace en un navegador web:"},
    {1238, u"Copiar enlace"},
    // Settings dialog: title and the four message preferences
    {1239, u"Configuración de Quorlane Agent"},
    {1240, u"Mostrar un mensaje cuando se detecte una nueva conexión de proveedor"},
    {1241, u"Avisarme cuando mi proveedor no funcione o no responda"},
    {1242, u"Permitir mensajes ocasionales sobre el rendimiento de Internet"},
    {1243, u"Mostrar un mensaje cada vez que se realicen las pruebas en línea"},
    // Results page: the clock could not be synchronised
    {1244, u"No se puede contactar con los servidores de sincronización horaria NTP. Los resultados no se pueden mostrar en este momento."},
};

// Labels of menu 101: the popup's title by menu number, the items by command id.
constexpr Text kMenuTexts[] = {
    {101, u"Quorlane Agent"},
    {32773, u"Probar ahora"},
    {40001, u"Ver mis resultados"},
    {32785, u"Registrar este equipo"},
    {32779, u"Detalles de la conexión..."},
    {32787, u"Reanudar las pruebas"},
    {32788, u"Pausar durante 5 minutos"},
    {32789, u"Pausar durante 30 minutos"},
    {32790, u"Pausar durante 2 horas"},
    {32791, u"Pausar durante 45 días"},
    {40002, u"Configuración..."},
    {32783, u"Buscar una versión nueva"},
    {32776, u"Mostrar estado"},
    {40004, u"Instalar el servicio"},
    {57664, u"Acerca de Quorlane Agent..."},
    {8, u"Salir"},
};

}  // namespace

extern const Language kLanguage = {kTexts, std::size(kTexts), kMenuTexts, std::size(kMenuTexts)};

}  // namespace quorlane::resource
