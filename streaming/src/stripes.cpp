#include "stripes.h"
