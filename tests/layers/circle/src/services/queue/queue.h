#pragma once
#include "services/runs/runs.h"
