#include "foundation/compact_int.h"
