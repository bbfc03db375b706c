// A registry file that calls up into the dispatch: check_layers must fail.
#include "registry.h"
#include "wire/message_text.h"
#include "../dispatch/dispatch.h"
