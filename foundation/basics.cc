#include "foundation/basics.h"
