#pragma once
#include "acp/ledger/pool.h"
#include "acp/ledger/pool_record.h"
