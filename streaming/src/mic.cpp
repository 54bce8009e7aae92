#include "mic.h"
