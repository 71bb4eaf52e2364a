// The app database names the scheduler's sources work with: the automation store as `store`, the
// connection, the database handle and the task and run records.
#pragma once

#include "database/app/db.hpp"
#include "database/app/models.hpp"
#include "database/app/scheduled/automation_store.hpp"
#include "database/connection.hpp"

namespace tavrin::scheduler {

namespace store = database::app::scheduled;

using database::Connection;
using database::app::AppDatabase;
using database::app::ScheduledRun;
using database::app::ScheduledTask;

}  // namespace tavrin::scheduler
