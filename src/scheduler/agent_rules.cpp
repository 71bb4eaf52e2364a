#include "scheduler/agent_rules.hpp"

#include "database/app/models.hpp"
#include "scheduler/run_cancellation.hpp"
#include "scheduler/schedule_rules.hpp"

namespace tavrin::scheduler {

namespace {

class SchedulerRules final : public mcp::TaskScheduleRules {
 public:
  std::string machine_time_zone() const override { return scheduler::machine_time_zone(); }

  Result<std::optional<std::int64_t>> admit_new_task(database::app::ScheduledTask& task,
                                                     std::int64_t now_ms) const override {
    const ScheduledTaskInput input{.prompt = task.prompt,
                                   .title = task.title,
                                   .repeat = task.repeat,
                                   .at_minutes = task.at_minutes,
                                   .days_of_week = task.days_of_week,
                                   .cron = task.cron,
                                   .timezone = task.timezone,
                                   .delivery = task.delivery,
                                   .notify = task.notify,
                                   .workflow_name = task.workflow_name,
                                   .execution_policy = task.execution_policy};
    TAVRIN_ASSIGN_OR_RETURN(std::optional<TaskSchedule> schedule, validate_scheduled_task(input, now_ms));
    std::optional<std::int64_t> next;
    if (schedule) {
      TAVRIN_ASSIGN_OR_RETURN(next, next_occurrence(*schedule, now_ms));
    }
    ScheduleColumns columns = normalize_schedule_fields(input);
    task.at_minutes = columns.at_minutes;
    task.days_of_week = std::move(columns.days_of_week);
    task.cron = std::move(columns.cron);
    return next;
  }

  Result<std::int64_t> next_run(const database::app::ScheduledTask& task, std::int64_t after_ms) const override {
    TAVRIN_ASSIGN_OR_RETURN(TaskSchedule schedule, task_schedule(task));
    return next_occurrence(schedule, after_ms);
  }

  std::string describe_schedule(const database::app::ScheduledTask& task) const override {
    Result<TaskSchedule> built = parse_schedule(task.repeat, task.at_minutes, task.days_of_week, task.cron, task.timezone);
    return built ? scheduler::describe_schedule(*built) : task.repeat;
  }

  std::string display_title(const database::app::ScheduledTask& task) const override {
    return scheduled_task_display_title(task.title, task.prompt);
  }

  void cancel_running_run(std::string_view task_id) const override {
    (void)running_runs().cancel_registered_run(task_id);  // false: none of its runs executes here
  }
};

}  // namespace

std::shared_ptr<const mcp::TaskScheduleRules> agent_schedule_rules() { return std::make_shared<const SchedulerRules>(); }

}  // namespace tavrin::scheduler
