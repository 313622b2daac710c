#pragma once
// The record collections the service keeps: their fields (the only names a filter or a
// sort may use), how each belongs to a workspace or a user, and their unique keys.
#include <string>
#include <vector>

#include "services/cloud/store/storage.hpp"

namespace quorel::cloud {

enum class Scope {
  Workspace,         // workspace_id; members read, owners and editors write
  WorkspaceRecord,   // the `workspaces` collection itself
  Membership,        // `workspace_members`
  MemberKey,         // `workspace_member_keys`: the member's own row; owners write rows for members
  OwnUser,           // `users`: the user's own record (co-members' public fields readable)
  OwnRows,           // user_id = the caller (`account_key_slots`)
  OwnWorkspaceRows,  // workspace_id and user_id = the caller (`user_prefs`)
  Internal,          // service bookkeeping, never served
};

struct CollectionDef {
  CollectionSchema schema;
  Scope scope = Scope::Workspace;
  // workspace_id is taken from the object named by object_id.
  bool workspaceFromObject = false;
  // An insert whose unique key is taken updates that record instead (first list).
  bool upsertOnUniqueKey = false;
  // Viewers may write their own rows (user_id = caller): presence.
  bool viewersWriteOwnRows = false;
  const std::string& name() const { return schema.name; }
};

// Every public and internal collection.
const std::vector<const CollectionDef*>& allCollections();
const CollectionDef* findCollection(const std::string& name);  // public ones only
const CollectionDef& internalCollection(const std::string& name);

bool isFileField(const CollectionDef& c, const std::string& field);

}  // namespace quorel::cloud
