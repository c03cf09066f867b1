#include "quor/math.h"
