#pragma once
#include "acp/ledger/pool_record.h"
