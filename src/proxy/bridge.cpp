#include "proxy/bridge.h"
