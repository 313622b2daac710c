#pragma once
// A SQLite VFS for tests: the system's own, except that every write and sync first asks
// a FaultEnv whether it should fail, as a failing disk would.
namespace quorel {
class FaultEnv;
}

namespace quorel::store {

// Registers the VFS (once per process) and points env.sqliteVfs() at it. The env must
// outlive the databases opened through it; the last env installed is the one asked.
void installFaultVfs(FaultEnv& env);

}  // namespace quorel::store
