#pragma once
// A SQLite VFS that is another one (the system's, or a test's) except that what a
// connection writes to its database's write-ahead log is gathered in memory and written
// in one piece when the commit frame is complete, instead of as two small writes per
// page. A long page's save writes about a thousand frames, and writing them one by one
// cost several times the copy itself.
#include <string>

namespace quorel::store {

// Registers (once per base) and names the VFS that batches log writes over `base` (empty:
// the default VFS). Every byte reaches the log file before the commit that holds it is
// published, and before any read, sync, truncation or size query of the log; a failed
// write fails the commit frame's write, so the transaction fails as it would have.
std::string walBatchingVfs(const std::string& base);

}  // namespace quorel::store
