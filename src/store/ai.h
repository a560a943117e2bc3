#pragma once
// The AI records: providers (an OpenAI-compatible endpoint with its key) with the models each offers, and the
// assistant panel's saved conversations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace hostdeck::store {

struct AIModel {
  int64_t ID = 0;
  int64_t ProviderID = 0;
  std::string Name;
  std::optional<double> Temperature, TopP;
  std::string CreatedAt;

  OrderedJson toJSON() const;
  void readJSON(JsonReader& r);
};

struct AIProvider {
  int64_t ID = 0;
  std::string Name;
  std::string BaseURL;
  std::string APIKeyEnc;  // encrypted; never written to JSON (the answers carry "api_key" as "")
  std::vector<AIModel> Models;
  std::string CreatedAt;

  OrderedJson toJSON() const;
};

struct ChatSession {
  int64_t ID = 0;
  std::string Title;
  std::string CreatedAt, UpdatedAt;
  int64_t MessageCount = 0;
  std::string Preview;  // the newest message's content, whole

  OrderedJson toJSON() const;
};

struct ChatMessage {
  int64_t ID = 0;
  int64_t SessionID = 0;
  std::string Role, Content, CreatedAt;

  OrderedJson toJSON() const;
};

}  // namespace hostdeck::store
