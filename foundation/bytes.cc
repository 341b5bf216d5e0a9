#include "foundation/bytes.h"
