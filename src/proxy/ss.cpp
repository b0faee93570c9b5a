#include "proxy/ss.h"
