// Built in this order (drivers, then clients) and destroyed in reverse: clients go first.
#include "core/globals.h"

LST<VELTDriver, 100> lstVELTDriver;
LST<VELTClient, 250> lstVELTClient;
