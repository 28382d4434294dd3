/*
 * Keeps two maps in step: one owns the tasks by id, the other gives the id of the task running on
 * a controller. add fills both once a request is sent. settle and closing take out the
 * controller's entry before they record an outcome, so no reply is read twice. A finished task
 * stays until release erases it, or goes at once if it was already abandoned.
 */
#include "Tasks.h"

#include "../controller/ErrorTexts.h"

namespace tarnvel {

Task &TaskTable::add(PyController &controller, Task::Form form) {
  Task task;
  // Ids start at 1, which leaves 0 free to mean no task in an R handle.
  task.id = ++m_next;
  task.instance = controller.identifier();
  task.controller = &controller;
  task.child = controller.childSerial();
  task.process = platform::currentProcessId();
  task.form = form;
  if (form != Task::Form::Exec)
    task.reply = std::make_unique<ValueReply>();
  auto placed = m_tasks.emplace(task.id, std::move(task));
  // One id per controller: an earlier task must be settled first, or its entry is overwritten
  // here.
  m_running[&controller] = placed.first->first;
  return placed.first->second;
}

Task *TaskTable::find(std::uint64_t id) {
  auto found = m_tasks.find(id);
  return found == m_tasks.end() ? nullptr : &found->second;
}

Task *TaskTable::runningOn(const PyController &controller) {
  auto found = m_running.find(&controller);
  return found == m_running.end() ? nullptr : find(found->second);
}

void TaskTable::settle(PyController &controller) {
  auto found = m_running.find(&controller);
  if (found == m_running.end())
    return;
  Task *task = find(found->second);
  // Erased before the read, so busy and runningOn no longer report this controller meanwhile.
  m_running.erase(found);
  if (task == nullptr)
    return;
  if (task->process != platform::currentProcessId()) {
    // A copy made by fork: the reply is the parent's to read.
    task->controller = nullptr;
    task->state = Task::State::Failed;
    task->failure = Failure();
    task->failure.kind = text::kTaskOtherProcess.kind;
    task->failure.text = text::kTaskOtherProcess.text;
    task->failure.instance = task->instance;
    return;
  }
  bool ok = task->form == Task::Form::Exec
                ? controller.readExecReply()
                : controller.readValueRequestReply(*task->reply);
  finish(*task, ok, controller);
}

void TaskTable::finish(Task &task, bool ok, PyController &controller) {
  task.controller = nullptr;
  if (ok) {
    task.state = Task::State::Done;
  } else {
    task.state = Task::State::Failed;
    task.failure = failureOf(controller);
    task.reply.reset();
  }
  // Must come last, since `task` refers into the map and dangles after the erase.
  if (task.abandoned)
    m_tasks.erase(task.id);
}

std::vector<PyController *> TaskTable::busy() const {
  std::vector<PyController *> out;
  // Entries inherited through fork carry the parent's process id and are skipped.
  std::intptr_t here = platform::currentProcessId();
  for (const auto &entry : m_running) {
    auto task = m_tasks.find(entry.second);
    if (task != m_tasks.end() && task->second.process == here &&
        task->second.controller != nullptr)
      out.push_back(task->second.controller);
  }
  return out;
}

void TaskTable::closing(PyController &controller) {
  auto found = m_running.find(&controller);
  if (found == m_running.end())
    return;
  Task *task = find(found->second);
  m_running.erase(found);
  if (task == nullptr)
    return;
  task->controller = nullptr;
  task->state = Task::State::Failed;
  task->reply.reset();
  task->failure = Failure();
  task->failure.kind = text::kTaskInstanceClosed.kind;
  task->failure.text = text::kTaskInstanceClosed.text;
  task->failure.instance = task->instance;
  task->failure.command = controller.startedCommand();
  if (task->abandoned)
    m_tasks.erase(task->id);
}

void TaskTable::release(std::uint64_t id) {
  Task *task = find(id);
  if (task == nullptr)
    return;
  // settle still needs this task's form and buffer to take the reply off the stream.
  if (task->state == Task::State::Running)
    task->abandoned = true;
  else
    m_tasks.erase(id);
}

} // namespace tarnvel
