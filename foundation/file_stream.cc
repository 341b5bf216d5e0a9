#include "foundation/file_stream.h"
