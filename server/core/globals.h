#pragma once
// The server's two process-wide lists: the loaded devices and the connected clients. Each
// list is the only owner of its elements. Lock order: driver list before client list.
#include "core/client.h"
#include "host/velt_driver.h"
#include "velt/parameter.h"

extern LST<VELTDriver, 100> lstVELTDriver;
extern LST<VELTClient, 250> lstVELTClient;
