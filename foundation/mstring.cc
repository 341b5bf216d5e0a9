#include "foundation/mstring.h"
