#include "foundation/variant.h"
