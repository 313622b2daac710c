#pragma once
#include <string>
#include <vector>

// Writes the benchmark fixture straight into a fresh local database: one transaction,
// prepared statements. Returns the object ids in creation order.
struct FixtureSpec {
  int objects = 50000;
  int propertiesPerObject = 10;
  int bodyBytes = 2048;
  std::string workspaceId = "benchws00000000";
};

std::vector<std::string> writeFixture(const std::string& dataDir, const FixtureSpec& spec);
