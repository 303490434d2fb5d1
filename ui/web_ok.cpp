// Whether web access works, from the Settings screen's cached probe.
#include "tls/sysinstall.h"
#include "ui/ui.h"

const integration_probe *settings_probe();
int settings_web_works(const integration_probe *p);

int ui_web_ok() { return settings_web_works(settings_probe()); }
