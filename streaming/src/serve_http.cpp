#include "serve_http.h"
