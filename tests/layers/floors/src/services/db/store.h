#pragma once
#include "services/tfs/client.h"
