#include "foundation/queues.h"
