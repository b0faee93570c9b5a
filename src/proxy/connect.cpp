#include "proxy/connect.h"
