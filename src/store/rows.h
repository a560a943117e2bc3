#pragma once
// Statements that more than one record file of the store runs inside its own transactions.
#include <cstdint>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "store/ai.h"

namespace hostdeck::store {

// Inserts the models of a provider in the given order (they get new ids).
void insertAIModels(SQLite::Database& db, int64_t providerID, const std::vector<AIModel>& models);

}  // namespace hostdeck::store
