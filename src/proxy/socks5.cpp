#include "proxy/socks5.h"
