#pragma once
// The task, habit and computed-cell commands on the dispatcher (commands.json beside this file).
#include <functional>

namespace quorel {
class Dispatcher;
}

namespace quorel::tasks {

class Tasks;

struct TasksServices {
  // Throws the open error while the local database is unavailable.
  std::function<Tasks&()> tasks;
};

void registerTasksCommands(Dispatcher& d, const TasksServices& s);

}  // namespace quorel::tasks
