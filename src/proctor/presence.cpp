// Presence is header-only; this file gives the area library its object.
#include "proctor/presence.h"
