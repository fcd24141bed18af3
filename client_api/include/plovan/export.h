#pragma once

// PLOVAN_API marks what the shared library exports; everything else is built
// with hidden visibility. The data-model types are header code compiled into
// both deliverables and use PLOVAN_DATA_MODEL_API, which is always default
// visibility so that their vtables and type information are one across the
// shared objects.
#define PLOVAN_DATA_MODEL_API __attribute__((visibility("default")))

#if defined(PLOVAN_BUILDING_LIBRARY)
#define PLOVAN_API __attribute__((visibility("default")))
#else
#define PLOVAN_API
#endif
