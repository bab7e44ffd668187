// The two entries that answer with fixed values and touch nothing.
#include "morlune.h"

int32_t MORLUNE_CALL IPSetIPAddr(int32_t, int32_t, int32_t) { return 0; }

int32_t MORLUNE_CALL IPSearch(int32_t) { return 1; }
