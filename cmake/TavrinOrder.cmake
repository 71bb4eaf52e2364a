# The build order of our libraries, earliest first. A library links (DEPS) and includes only libraries
# before it; where an earlier one must call a later one, it calls an interface it declares itself and that
# start-up registers. `tavrin_library` refuses a DEPS edge against this order at configure time, and the
# include_order test (cmake/TavrinIncludeOrder.cmake) checks the includes of every source file. There are
# no exceptions.
#
# Subsystems follow the order they are built in; the local services (local_tls, mcp_memory, ipc) and the
# helpers that many subsystems read (integrations, accounts, analytics, web) sit low, beneath their users.
# Each folder of src/ is one library, or libraries that stand next to each other here (core/wire and core;
# platform and its children; mcp and its client; the cua ones), so the folders show this order. The managed
# integrations (integrations/managed) stand above their folder's library, beneath mcp: they reach their
# providers through a session interface of their own, which the MCP client implements and start-up registers.
set(TAVRIN_LIBRARY_ORDER
  tavrin_core_wire
  tavrin_core
  tavrin_status_cells
  tavrin_platform_x11_display
  tavrin_platform
  tavrin_platform_atspi
  tavrin_platform_x11
  tavrin_local_tls
  tavrin_database
  tavrin_mcp_memory
  tavrin_ipc
  tavrin_integrations
  tavrin_accounts
  tavrin_analytics
  tavrin_web
  tavrin_model_supervisor
  tavrin_models
  tavrin_auth
  tavrin_integrations_managed
  tavrin_mcp
  tavrin_mcp_client
  tavrin_codex
  tavrin_memory
  tavrin_chat
  tavrin_status
  tavrin_cua_presentation
  tavrin_cua_presentation_x11
  tavrin_cua_ocr
  tavrin_cua
  tavrin_cua_pipeline
  tavrin_cua_ax
  tavrin_cua_computer
  tavrin_cua_record
  tavrin_cua_replay
  tavrin_cua_step_agent
  tavrin_cua_automation_agent
  tavrin_channels
  tavrin_capture
  tavrin_scheduler
  tavrin_feedback
  tavrin_app
)

# Fails the configure when a library is missing from the order or one of its DEPS comes after it.
function(tavrin_check_library_order library)
  list(FIND TAVRIN_LIBRARY_ORDER ${library} own_place)
  if(own_place EQUAL -1)
    message(FATAL_ERROR "${library} is not in the build order: add it to TAVRIN_LIBRARY_ORDER in "
                        "cmake/TavrinOrder.cmake, after every library it uses.")
  endif()
  foreach(dep IN LISTS ARGN)
    list(FIND TAVRIN_LIBRARY_ORDER "${dep}" dep_place)
    # Outside libraries (imported targets, tavrin_boost) have no place in the order.
    if(dep_place GREATER own_place)
      message(FATAL_ERROR "${library} depends on ${dep}, which comes after it in the build order "
                          "(cmake/TavrinOrder.cmake): a library uses only libraries before it. Call ${dep} "
                          "through an interface that ${library} declares and start-up registers.")
    endif()
  endforeach()
endfunction()
