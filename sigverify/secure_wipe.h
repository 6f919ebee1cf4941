// Clearing of working memory that held secrets or digests (SecureWipe, shared with the variable
// driver, lives with the other memory primitives).
#pragma once

#include "common/memory.h"
