// Bodies of the command surface's own commands that the table points at, one group per file:
// shell_commands.cpp (zoom title bar, platform and language, restart and update install, permissions,
// launch at login, opening files and logs), timeline_deletion.cpp (deleting Time machine data),
// account_commands.cpp (personal cloud status and the account transition), integration_commands.cpp
// (small state of integrations, channels and approval modes), provider_commands.cpp (the AI Model
// settings' providers), feedback_commands.cpp (feedback submission), local_model_commands.cpp (the local
// model runtime).
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

#include "app/commands/command.hpp"
#include "core/runtime.hpp"

namespace tavrin::accounts {
class CredentialOwner;
}

namespace tavrin::app::commands {

using nlohmann::json;

// Window title bar.
CommandReply set_titlebar_row_inset(const CommandContext& ctx, const json& args);
CommandReply set_traffic_lights_visible(const CommandContext& ctx, const json& args);

// Platform, language, restart and update install.
CommandReply get_platform(const CommandContext& ctx, const json& args);
CommandReply get_system_languages(const CommandContext& ctx, const json& args);
CommandReply get_ui_locale_environment(const CommandContext& ctx, const json& args);
CommandReply set_ui_locale(const CommandContext& ctx, const json& args);
CommandReply relaunch_app(const CommandContext& ctx, const json& args);
CommandReply prepare_update_install(const CommandContext& ctx, const json& args);
CommandReply finish_update_install(const CommandContext& ctx, const json& args);

// Permissions, the permission guide and desktop readiness.
CommandReply permission_granted(const CommandContext& ctx, const json& args);
CommandReply share_supported(const CommandContext& ctx, const json& args);
CommandReply get_cua_permission_status(const CommandContext& ctx, const json& args);
Task<CommandReply> get_permission_status(CommandContext ctx, json args);

// The Google account (google_commands.cpp).
Task<CommandReply> connect_google(CommandContext ctx, json args);
Task<CommandReply> disconnect_google(CommandContext ctx, json args);
Task<CommandReply> check_google_service_status(CommandContext ctx, json args);
Task<CommandReply> check_all_google_status(CommandContext ctx, json args);

// The managed integrations' providers, connection starts and sign-in attempts, the saved connections'
// listing, tool inspection, disconnect and forget (managed_integration_commands.cpp).
CommandReply list_integration_providers(const CommandContext& ctx, const json& args);
CommandReply respond_to_integration_action(const CommandContext& ctx, const json& args);
Task<CommandReply> start_integration_connection(CommandContext ctx, json args);
Task<CommandReply> list_integration_connections(CommandContext ctx, json args);
// radar cache store and queries; radar mail and calendar sync
Task<CommandReply> radar_list_events(CommandContext ctx, json args);
Task<CommandReply> radar_get_thread(CommandContext ctx, json args);
Task<CommandReply> radar_list_threads(CommandContext ctx, json args);
Task<CommandReply> radar_status(CommandContext ctx, json args);
Task<CommandReply> radar_sync_now(CommandContext ctx, json args);
Task<CommandReply> radar_todos_extract_now(CommandContext ctx, json args);
// The Radar to-do commands (radar_commands.cpp).
Task<CommandReply> radar_list_todos(CommandContext ctx, json args);
Task<CommandReply> radar_create_todo(CommandContext ctx, json args);
Task<CommandReply> radar_update_todo(CommandContext ctx, json args);
Task<CommandReply> radar_triage_todo(CommandContext ctx, json args);
Task<CommandReply> radar_todos_get_preferences(CommandContext ctx, json args);
Task<CommandReply> radar_todos_update_preference(CommandContext ctx, json args);
Task<CommandReply> radar_todos_undo_sender_mute(CommandContext ctx, json args);
Task<CommandReply> radar_todos_get_settings(CommandContext ctx, json args);
Task<CommandReply> radar_todos_review_history(CommandContext ctx, json args);
Task<CommandReply> radar_todos_correct_feedback(CommandContext ctx, json args);
Task<CommandReply> radar_todos_check_snapshot(CommandContext ctx, json args);
// The Radar workspace and external tasks (radar_workspace_commands.cpp).
Task<CommandReply> radar_workspace_load(CommandContext ctx, json args);
Task<CommandReply> radar_workspace_save(CommandContext ctx, json args);
Task<CommandReply> radar_sources_sync(CommandContext ctx, json args);
Task<CommandReply> radar_linear_statuses(CommandContext ctx, json args);
Task<CommandReply> radar_external_complete(CommandContext ctx, json args);
Task<CommandReply> radar_external_help_context(CommandContext ctx, json args);
Task<CommandReply> radar_external_remove(CommandContext ctx, json args);
Task<CommandReply> get_integration_attempt(CommandContext ctx, json args);
Task<CommandReply> get_active_integration_attempt(CommandContext ctx, json args);
Task<CommandReply> cancel_integration_attempt(CommandContext ctx, json args);
Task<CommandReply> inspect_integration_tools(CommandContext ctx, json args);
Task<CommandReply> disconnect_integration(CommandContext ctx, json args);
Task<CommandReply> forget_integration(CommandContext ctx, json args);

// The bot messaging channels (bot_channel_commands.cpp).
Task<CommandReply> check_channel_integrations_status(CommandContext ctx, json args);
Task<CommandReply> write_telegram_config(CommandContext ctx, json args);
Task<CommandReply> write_slack_config(CommandContext ctx, json args);
Task<CommandReply> write_discord_config(CommandContext ctx, json args);
Task<CommandReply> read_telegram_config(CommandContext ctx, json args);
Task<CommandReply> send_telegram_connected_notice(CommandContext ctx, json args);
Task<CommandReply> verify_telegram(CommandContext ctx, json args);
Task<CommandReply> verify_slack(CommandContext ctx, json args);
Task<CommandReply> verify_discord(CommandContext ctx, json args);
Task<CommandReply> write_imessage_config(CommandContext ctx, json args);
Task<CommandReply> check_imessage_access(CommandContext ctx, json args);

// The WhatsApp channel's settings (whatsapp_commands.cpp).
Task<CommandReply> read_whatsapp_config(CommandContext ctx, json args);
Task<CommandReply> write_whatsapp_config(CommandContext ctx, json args);
Task<CommandReply> unlink_whatsapp(CommandContext ctx, json args);

// Memory vault browsing and maintenance (memory_commands.cpp).
CommandReply memory_list_vaults(const CommandContext& ctx, const json& args);
CommandReply memory_list_dir(const CommandContext& ctx, const json& args);
CommandReply memory_list_logs(const CommandContext& ctx, const json& args);
CommandReply memory_read_attachment(const CommandContext& ctx, const json& args);
Task<CommandReply> memory_reset(CommandContext ctx, json args);
Task<CommandReply> memory_trigger_digest(CommandContext ctx, json args);
Task<CommandReply> memory_read_page(CommandContext ctx, json args);
Task<CommandReply> memory_write_page(CommandContext ctx, json args);
Task<CommandReply> memory_default_page(CommandContext ctx, json args);
Task<CommandReply> memory_graph(CommandContext ctx, json args);
// The Time machine recap settings and runs (recap_commands.cpp).
CommandReply get_timeline_recap_mode(const CommandContext& ctx, const json& args);
CommandReply open_timeline_data_folder(const CommandContext& ctx, const json& args);
CommandReply get_timeline_recap_cloud_target(const CommandContext& ctx, const json& args);
CommandReply is_local_timeline_recap_available(const CommandContext& ctx, const json& args);
Task<CommandReply> set_timeline_recap_mode(CommandContext ctx, json args);
Task<CommandReply> trigger_timeline_recap(CommandContext ctx, json args);
// Time machine capture control (capture_commands.cpp).
CommandReply start_recall_capture(const CommandContext& ctx, const json& args);
CommandReply stop_recall_capture(const CommandContext& ctx, const json& args);
CommandReply is_recall_capture_active(const CommandContext& ctx, const json& args);
CommandReply get_audio_capture_status(const CommandContext& ctx, const json& args);
CommandReply get_meeting_status(const CommandContext& ctx, const json& args);
CommandReply set_capture_paused(const CommandContext& ctx, const json& args);
// The timeline's data status and frames (timeline_commands.cpp).
Task<CommandReply> get_timeline_data_status(CommandContext ctx, json args);
Task<CommandReply> recall_timeline(CommandContext ctx, json args);
Task<CommandReply> recall_timeline_range(CommandContext ctx, json args);
Task<CommandReply> recall_frame_coverage(CommandContext ctx, json args);
Task<CommandReply> recall_apps(CommandContext ctx, json args);
Task<CommandReply> recall_screenshot(CommandContext ctx, json args);
Task<CommandReply> recall_activity_frame(CommandContext ctx, json args);
Task<CommandReply> recall_audio_near(CommandContext ctx, json args);
Task<CommandReply> recall_search(CommandContext ctx, json args);
Task<CommandReply> recall_meetings(CommandContext ctx, json args);
Task<CommandReply> recall_app_icon(CommandContext ctx, json args);
Task<CommandReply> recall_meeting_transcript(CommandContext ctx, json args);
Task<CommandReply> recall_activities(CommandContext ctx, json args);
Task<CommandReply> recall_rename_activity(CommandContext ctx, json args);
Task<CommandReply> recall_waveform_peaks(CommandContext ctx, json args);
// The Time machine export (timeline_commands.cpp).
Task<CommandReply> preview_timeline_export(CommandContext ctx, json args);
Task<CommandReply> start_timeline_export(CommandContext ctx, json args);
CommandReply cancel_timeline_export(const CommandContext& ctx, const json& args);
CommandReply get_timeline_export_status(const CommandContext& ctx, const json& args);
Task<CommandReply> reveal_timeline_export(CommandContext ctx, json args);
// The activity summaries' switch and status (timeline_commands.cpp).
CommandReply get_activity_summaries_enabled(const CommandContext& ctx, const json& args);
Task<CommandReply> set_activity_summaries_enabled(CommandContext ctx, json args);
Task<CommandReply> get_activity_summary_status(CommandContext ctx, json args);
// The embedding configuration (memory_commands.cpp).
CommandReply get_embedding_config(const CommandContext& ctx, const json& args);
CommandReply set_embedding_config(const CommandContext& ctx, const json& args);
// The vector index and its re-index (memory_commands.cpp).
Task<CommandReply> reindex_embeddings(CommandContext ctx, json args);
Task<CommandReply> estimate_reindex_tokens(CommandContext ctx, json args);
Task<CommandReply> probe_embedding_dim(CommandContext ctx, json args);

// The workflow library: listing, reading, copies, titles, deletion, replay snapshots and the replay
// (workflow_library_commands.cpp).
CommandReply list_workflows(const CommandContext& ctx, const json& args);
// Reads every workflow's files, so it runs on a blocking thread.
Task<CommandReply> list_workflows_detailed(CommandContext ctx, json args);
CommandReply read_workflow(const CommandContext& ctx, const json& args);
CommandReply read_workflow_sidecar(const CommandContext& ctx, const json& args);
CommandReply save_adjusted_workflow(const CommandContext& ctx, const json& args);
CommandReply fork_corrected_workflow(const CommandContext& ctx, const json& args);
CommandReply workflow_replay_snapshots(const CommandContext& ctx, const json& args);
Task<CommandReply> set_workflow_title(CommandContext ctx, json args);
Task<CommandReply> delete_workflow(CommandContext ctx, json args);
Task<CommandReply> replay_workflow(CommandContext ctx, json args);
Task<CommandReply> resynthesize_workflow(CommandContext ctx, json args);
Task<CommandReply> synth_skip(CommandContext ctx, json args);
Task<CommandReply> synth_use_one_shot(CommandContext ctx, json args);
// The workflow recorder and the recording draft (recording_commands.cpp).
Task<CommandReply> start_recording(CommandContext ctx, json args);
Task<CommandReply> stop_recording(CommandContext ctx, json args);
Task<CommandReply> update_recording_draft(CommandContext ctx, json args);
Task<CommandReply> discard_recording_draft(CommandContext ctx, json args);
Task<CommandReply> synthesize_recording_draft(CommandContext ctx, json args);
Task<CommandReply> save_recording_draft(CommandContext ctx, json args);
CommandReply get_recording_draft(const CommandContext& ctx, const json& args);
CommandReply is_recording(const CommandContext& ctx, const json& args);
CommandReply fork_workflow_with_step_edits(const CommandContext& ctx, const json& args);
// A saved workflow's step descriptions, agent hand-over and required variables (workflow_step_commands.cpp).
// A workflow library failure as the interface reads it: its kind before its message ("io error: …"). The
// editor's own refusals carry no kind; with `refusal_is_agents` they are the agent's ("agent error: …"),
// else plain sentences.
std::string workflow_failure_text(const Error& error, bool refusal_is_agents);
// For a valid name that no saved workflow folder has, the refusal that says so (a command would
// otherwise act on an empty folder, an export writing a bundle of nothing); none otherwise.
std::optional<std::string> missing_workflow_text(const std::string& name);
CommandReply set_step_hint(const CommandContext& ctx, const json& args);
CommandReply set_step_agent(const CommandContext& ctx, const json& args);
CommandReply fill_workflow_variables(const CommandContext& ctx, const json& args);

// The computer-use policy switch (computer_use_commands.cpp).
CommandReply get_computer_use_policy(const CommandContext& ctx, const json& args);
Task<CommandReply> set_computer_use_enabled(CommandContext ctx, json args);
// Stops a replay by run id (in this process, else a replay process holding the lease), or without one
// every replay of this process at its next check.
CommandReply stop_replay(const CommandContext& ctx, const json& args);
// The overlays follow the broker's sessions: start and finish only check the session id; stop is the
// user's stop (computer_use_commands.cpp).
CommandReply start_computer_use_overlay(const CommandContext& ctx, const json& args);
CommandReply finish_computer_use_overlay(const CommandContext& ctx, const json& args);
Task<CommandReply> stop_computer_use_overlay(CommandContext ctx, json args);

// The user's own MCP servers (custom_mcp_commands.cpp).
Task<CommandReply> list_custom_mcp_servers(CommandContext ctx, json args);
Task<CommandReply> upsert_custom_mcp_server(CommandContext ctx, json args);
Task<CommandReply> delete_custom_mcp_server(CommandContext ctx, json args);
Task<CommandReply> test_custom_mcp_server(CommandContext ctx, json args);
// The agent's skill library (skill_commands.cpp).
Task<CommandReply> list_skills(CommandContext ctx, json args);
Task<CommandReply> remove_skill(CommandContext ctx, json args);
Task<CommandReply> open_skill_folder(CommandContext ctx, json args);
Task<CommandReply> analyze_skill_import(CommandContext ctx, json args);
Task<CommandReply> import_skill_from_path(CommandContext ctx, json args);
Task<CommandReply> install_skill(CommandContext ctx, json args);
Task<CommandReply> list_github_tree(CommandContext ctx, json args);
Task<CommandReply> read_github_skill_file(CommandContext ctx, json args);
Task<CommandReply> list_skill_files(CommandContext ctx, json args);
Task<CommandReply> read_skill_file(CommandContext ctx, json args);

// Agent runtime host (codex_commands.cpp).
Task<CommandReply> ensure_codex_ready(CommandContext ctx, json args);
Task<CommandReply> install_codex(CommandContext ctx, json args);
Task<CommandReply> prepare_codex_update(CommandContext ctx, json args);
Task<CommandReply> codex_deep_check(CommandContext ctx, json args);
Task<CommandReply> codex_status(CommandContext ctx, json args);
Task<CommandReply> get_harness_debug_logging(CommandContext ctx, json args);
Task<CommandReply> set_harness_debug_logging(CommandContext ctx, json args);
Task<CommandReply> open_harness_log(CommandContext ctx, json args);
Task<CommandReply> list_harnesses(CommandContext ctx, json args);
Task<CommandReply> request_permission(CommandContext ctx, json args);
CommandReply open_privacy_pane(const CommandContext& ctx, const json& args);
CommandReply open_native_permission_guide(const CommandContext& ctx, const json& args);
CommandReply close_native_permission_guide(const CommandContext& ctx, const json& args);
CommandReply is_native_permission_guide_open(const CommandContext& ctx, const json& args);
CommandReply desktop_readiness(const CommandContext& ctx, const json& args);

// Launch at login, opening files and the log folder.
CommandReply get_launch_at_login_enabled(const CommandContext& ctx, const json& args);
CommandReply set_launch_at_login_enabled(const CommandContext& ctx, const json& args);
CommandReply open_file(const CommandContext& ctx, const json& args);
CommandReply open_system_logs(const CommandContext& ctx, const json& args);

// The status report and the computer-use permission request (status_commands.cpp).
Task<CommandReply> get_system_status(CommandContext ctx, json args);
Task<CommandReply> request_cua_permission(CommandContext ctx, json args);

// Time machine data deletion.
Task<CommandReply> delete_timeline_data(CommandContext ctx, json args);
// A deletion that was requested answers nothing: the process restarts first. A host whose process goes on
// (a test) keeps this record with the application and ends those calls, each answered "Tavrin is
// restarting."; without it they wait for the process's end.
class RestartWaits {
 public:
  // Taken before the restart is asked for, so that the wait is known by the time the event loop has ended.
  AsyncEvent begin();
  void end_all();

 private:
  std::mutex mutex_;
  std::vector<AsyncEvent> waits_;  // guarded by mutex_
};

// Account commands.
// The credential owner the application keeps; none: the process's.
std::shared_ptr<const accounts::CredentialOwner> credential_owner_of(const CommandContext& ctx);
Task<CommandReply> personal_cloud_status(CommandContext ctx, json args);
Task<CommandReply> list_personal_sessions(CommandContext ctx, json args);
Task<CommandReply> revoke_personal_session(CommandContext ctx, json args);
CommandReply acknowledge_unconfirmed_logout(const CommandContext& ctx, const json& args);
Task<CommandReply> retry_account_restart(CommandContext ctx, json args);

// Sign-in commands (sign_in_commands.cpp).
Task<CommandReply> start_oauth(CommandContext ctx, json args);
Task<CommandReply> cancel_oauth(CommandContext ctx, json args);
Task<CommandReply> has_oauth_callback(CommandContext ctx, json args);
Task<CommandReply> take_oauth_callback(CommandContext ctx, json args);
Task<CommandReply> complete_oauth_sign_in(CommandContext ctx, json args);
Task<CommandReply> get_auth_session(CommandContext ctx, json args);
Task<CommandReply> clear_auth_token(CommandContext ctx, json args);
Task<CommandReply> reset_credential_storage(CommandContext ctx, json args);
Task<CommandReply> chatgpt_start_login(CommandContext ctx, json args);
Task<CommandReply> chatgpt_await_login(CommandContext ctx, json args);

// Agent runs of the chat path (codex_commands.cpp).
Task<CommandReply> cancel_message(CommandContext ctx, json args);
Task<CommandReply> interrupt_turn(CommandContext ctx, json args);
Task<CommandReply> send_message(CommandContext ctx, json args);
Task<CommandReply> chat_upsert_thread(CommandContext ctx, json args);
Task<CommandReply> chat_set_thread_error(CommandContext ctx, json args);

// Automations, artifact versions and chat titles (automation_commands.cpp).
Task<CommandReply> scheduled_create(CommandContext ctx, json args);
Task<CommandReply> scheduled_update(CommandContext ctx, json args);
Task<CommandReply> scheduled_set_enabled(CommandContext ctx, json args);
Task<CommandReply> scheduled_list_runs(CommandContext ctx, json args);
Task<CommandReply> automation_cancel_run(CommandContext ctx, json args);
Task<CommandReply> scheduled_seed_examples(CommandContext ctx, json args);
Task<CommandReply> scheduled_run_now(CommandContext ctx, json args);
Task<CommandReply> save_artifact_edit(CommandContext ctx, json args);
Task<CommandReply> import_artifact(CommandContext ctx, json args);
Task<CommandReply> artifact_working_path(CommandContext ctx, json args);
Task<CommandReply> chat_generate_title(CommandContext ctx, json args);

// Stored chats, artifact versions and automation records as the interface reads and keeps them
// (chat_record_commands.cpp).
Task<CommandReply> chat_load_all(CommandContext ctx, json args);
Task<CommandReply> chat_load_messages(CommandContext ctx, json args);
Task<CommandReply> chat_save_messages(CommandContext ctx, json args);
Task<CommandReply> chat_set_pending_turn(CommandContext ctx, json args);
Task<CommandReply> chat_set_active_thread(CommandContext ctx, json args);
Task<CommandReply> chat_mark_read(CommandContext ctx, json args);
Task<CommandReply> chat_list_artifacts(CommandContext ctx, json args);
Task<CommandReply> read_artifact_blob(CommandContext ctx, json args);
Task<CommandReply> scheduled_list(CommandContext ctx, json args);
Task<CommandReply> scheduled_get(CommandContext ctx, json args);
Task<CommandReply> scheduled_preview(CommandContext ctx, json args);
Task<CommandReply> automations_list_runs(CommandContext ctx, json args);
Task<CommandReply> automation_approve_run(CommandContext ctx, json args);
Task<CommandReply> ensure_workflow_automation(CommandContext ctx, json args);
Task<CommandReply> scheduled_delete(CommandContext ctx, json args);
Task<CommandReply> scheduled_dismiss_attention(CommandContext ctx, json args);
Task<CommandReply> scheduled_acknowledge_examples(CommandContext ctx, json args);

// Chat deletion and the examples not yet announced (chat_deletion_commands.cpp).
Task<CommandReply> chat_delete_thread(CommandContext ctx, json args);
Task<CommandReply> scheduled_pending_examples(CommandContext ctx, json args);

// Model and runtime installer commands (install_commands.cpp).
CommandReply get_local_runtime_update(const CommandContext& ctx, const json& args);
CommandReply list_chat_models(const CommandContext& ctx, const json& args);
Task<CommandReply> install_runtime(CommandContext ctx, json args);
Task<CommandReply> retry_local_runtime_update(CommandContext ctx, json args);
Task<CommandReply> install_chat_model(CommandContext ctx, json args);
Task<CommandReply> cancel_model_install(CommandContext ctx, json args);
Task<CommandReply> remove_embed_model(CommandContext ctx, json args);

// Integration, channel and approval-mode commands.
CommandReply codex_approval_modes(const CommandContext& ctx, const json& args);
CommandReply web_channel_extension_dir(const CommandContext& ctx, const json& args);
// The browser channel's status and repair (web_channel_commands.cpp).
Task<CommandReply> web_channel_register(CommandContext ctx, json args);
Task<CommandReply> web_channel_status(CommandContext ctx, json args);
CommandReply whatsapp_pairing_state(const CommandContext& ctx, const json& args);
// The Messaging view's conversation commands (channel_conversation_commands.cpp).
Task<CommandReply> cancel_channel_turn(CommandContext ctx, json args);
Task<CommandReply> channel_attachment_storage(CommandContext ctx, json args);
Task<CommandReply> channel_list_conversations(CommandContext ctx, json args);
Task<CommandReply> channel_load_conversation(CommandContext ctx, json args);
Task<CommandReply> channel_mark_read(CommandContext ctx, json args);
Task<CommandReply> clear_channel_attachments(CommandContext ctx, json args);
Task<CommandReply> resolve_channel_delivery(CommandContext ctx, json args);
Task<CommandReply> retry_channel_attachment_cleanup(CommandContext ctx, json args);
Task<CommandReply> retry_channel_delivery(CommandContext ctx, json args);
Task<CommandReply> submit_channel_message(CommandContext ctx, json args);

// Agent turn commands (turn_commands.cpp).
Task<CommandReply> set_thread_approval_mode(CommandContext ctx, json args);
Task<CommandReply> respond_to_approval(CommandContext ctx, json args);
Task<CommandReply> respond_to_user_input(CommandContext ctx, json args);
Task<CommandReply> harness_register_artifacts(CommandContext ctx, json args);

// Model providers.
Task<CommandReply> list_providers(CommandContext ctx, json args);
Task<CommandReply> get_default_target(CommandContext ctx, json args);
Task<CommandReply> set_default_target(CommandContext ctx, json args);
Task<CommandReply> test_provider(CommandContext ctx, json args);
Task<CommandReply> upsert_provider(CommandContext ctx, json args);
Task<CommandReply> delete_provider(CommandContext ctx, json args);
Task<CommandReply> set_provider_api_key(CommandContext ctx, json args);

// Product analytics: the interface's own events (analytics_capture_command.cpp).
Task<CommandReply> analytics_capture(CommandContext ctx, json args);

// Feedback.
Task<CommandReply> feedback_collect_diagnostics(CommandContext ctx, json args);
Task<CommandReply> feedback_submit(CommandContext ctx, json args);

// The local model runtime: routing start and stop, its status records, transcription.
Task<CommandReply> start_routing(CommandContext ctx, json args);
Task<CommandReply> stop_routing(CommandContext ctx, json args);
Task<CommandReply> get_routing_status(CommandContext ctx, json args);
Task<CommandReply> check_models_installed(CommandContext ctx, json args);
Task<CommandReply> get_asr_status(CommandContext ctx, json args);
Task<CommandReply> transcribe_audio(CommandContext ctx, json args);
Task<CommandReply> check_asr_health(CommandContext ctx, json args);
// The On-device AI switch and the chat model choice.
Task<CommandReply> set_local_chat_enabled(CommandContext ctx, json args);
Task<CommandReply> set_active_chat_model(CommandContext ctx, json args);
Task<CommandReply> remove_chat_model(CommandContext ctx, json args);
Task<CommandReply> delete_chat_model(CommandContext ctx, json args);

// Speech recognition: settings, dictation clips, meeting transcription, the speech model install and
// audio attachments (speech_commands.cpp).
Task<CommandReply> set_asr_config(CommandContext ctx, json args);
Task<CommandReply> begin_workflow_dictation(CommandContext ctx, json args);
Task<CommandReply> transcribe_workflow_audio(CommandContext ctx, json args);
CommandReply end_workflow_dictation(const CommandContext& ctx, const json& args);
Task<CommandReply> set_meeting_transcription_enabled(CommandContext ctx, json args);
Task<CommandReply> ensure_meeting_transcription(CommandContext ctx, json args);
Task<CommandReply> install_asr_model(CommandContext ctx, json args);
Task<CommandReply> transcribe_attachment_audio(CommandContext ctx, json args);
// The composer's attachment files and document text (attachment_commands.cpp).
// The program whose worker modes parse attachments: the chat::WorkerProgram the application keeps, else
// (an empty path) this executable.
std::filesystem::path attachment_worker_program(const CommandContext& ctx);
Task<CommandReply> extract_attachment_text(CommandContext ctx, json args);
Task<CommandReply> delete_thread_attachments(CommandContext ctx, json args);
Task<CommandReply> save_attachment(CommandContext ctx, json args);
Task<CommandReply> read_file(CommandContext ctx, json args);
Task<CommandReply> attachment_audio_supported(CommandContext ctx, json args);

}  // namespace tavrin::app::commands
