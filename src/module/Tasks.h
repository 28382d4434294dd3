// Tasks: requests sent now whose replies are read later, while R goes on
// (py_exec_async, py_eval_async, py_call_async). The table keeps each
// task's state and, once read, its reply or failure; the R objects that
// stand for tasks hold their ids.
//
// An instance runs one request at a time. Its running task's reply is
// read (and kept in the task) before anything else goes to the instance:
// ModuleState::controllerFor settles it, so every request of any kind,
// and a new task, waits for it. A task whose R object was collected
// unread still has its reply read there, and then dropped, so the stream
// stays in step.
#ifndef TARNVEL_MODULE_TASKS_H
#define TARNVEL_MODULE_TASKS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../controller/Failure.h"
#include "../controller/PyController.h"
#include "../controller/RegionTransport.h"
#include "../controller/ReplyWait.h"

namespace tarnvel {

struct Task {
  enum class Form { Exec, Value, Reference };
  enum class State { Running, Done, Failed };

  std::uint64_t id = 0;
  std::string instance;
  // The controller whose reply is pending; null once the reply is read or
  // the instance closed.
  PyController *controller = nullptr;
  // Who owns the child the request went to, for the references in the
  // reply: the child's serial and the process that started the task.
  std::uint64_t child = 0;
  std::intptr_t process = 0;
  Form form = Form::Value;
  State state = State::Running;
  // The reply, in a buffer of the task's own (Done, a value form).
  std::unique_ptr<ValueReply> reply;
  Failure failure; // Failed
  // R no longer holds the task: dropped once its reply is read.
  bool abandoned = false;
};

class TaskTable {
public:
  // Registers a task whose request `controller` has just sent. May throw
  // std::bad_alloc (the caller then reads the reply with settle first).
  Task &add(PyController &controller, Task::Form form);
  // The task `id`, or null when there is none (dropped, or never made).
  Task *find(std::uint64_t id);
  // The task running on `controller`, or null.
  Task *runningOn(const PyController &controller);
  // Reads the running task's reply of `controller`, if it has one, into
  // the task (a failure kept as the task's). Blocks as the synchronous
  // request would, with interrupts taken. In a forked copy of the process
  // that sent it, nothing is read: the controller forgets it.
  void settle(PyController &controller);
  // The controllers with a running task of this process.
  std::vector<PyController *> busy() const;
  // `controller` is about to be destroyed: its running task fails with
  // kTaskInstanceClosed.
  void closing(PyController &controller);
  // R let go of task `id`: dropped now when its reply is read, else once
  // it is.
  void release(std::uint64_t id);

  ReplyWait &replyWait() { return m_wait; }

private:
  void finish(Task &task, bool ok, PyController &controller);
  std::uint64_t m_next = 0;
  std::map<std::uint64_t, Task> m_tasks;
  std::map<const PyController *, std::uint64_t> m_running;
  ReplyWait m_wait;
};

// The failure of `controller`'s last request as R reports it: with how its
// child ended, waiting briefly for a child that is about to end.
Failure failureOf(PyController &controller);

} // namespace tarnvel

#endif
