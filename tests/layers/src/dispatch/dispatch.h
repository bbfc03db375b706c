// Above the registry.
#include "registry/registry.h"
