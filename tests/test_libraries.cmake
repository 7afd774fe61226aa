# What each test program links besides the test support: the library of the layer it tests (which
# brings the layers beneath it), and tarvo_test_standin where it runs the storage stand-in in
# process. A unit test links no program and no layer above its own, so a change higher up does
# not rebuild it. The end-to-end tests (e2e_*_test) also start the programs; they are the only
# tests that depend on tarvo-upload, nemra-host and tarvo-storage (and the stand-in's own test on
# tarvo-storage). A new test program needs its line here.
set(TARVO_TEST_LIBRARIES_base64_test tarvo_base)
set(TARVO_TEST_LIBRARIES_format_test tarvo_base)
set(TARVO_TEST_LIBRARIES_hash_table_test tarvo_base)
set(TARVO_TEST_LIBRARIES_siphash_test tarvo_base)
set(TARVO_TEST_LIBRARIES_text_buffer_test tarvo_base)
set(TARVO_TEST_LIBRARIES_text_join_test tarvo_base)
set(TARVO_TEST_LIBRARIES_number_test tarvo_base)
set(TARVO_TEST_LIBRARIES_http_client_test tarvo_http tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_http_tls_options_test tarvo_http)
set(TARVO_TEST_LIBRARIES_region_cache_test tarvo_region tarvo_test_region tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_region_query_test tarvo_region tarvo_test_region tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_upload_hosts_test tarvo_region tarvo_test_region tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_upload_token_test tarvo_upload)
set(TARVO_TEST_LIBRARIES_local_file_test tarvo_upload)
set(TARVO_TEST_LIBRARIES_long_path_test tarvo_upload)
set(TARVO_TEST_LIBRARIES_form_upload_test tarvo_upload tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_alloc_failure_test tarvo_upload tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_launcher_arguments_test tarvo_launcher)
set(TARVO_TEST_LIBRARIES_launcher_messages_test tarvo_launcher)
set(TARVO_TEST_LIBRARIES_launcher_run_settings_test tarvo_launcher tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_win_window_test tarvo_platform)
set(TARVO_TEST_LIBRARIES_win_file_test tarvo_platform)
set(TARVO_TEST_LIBRARIES_storage_standin_test tarvo_test_standin)
set(TARVO_TEST_PROGRAMS_storage_standin_test tarvo-storage)
set(TARVO_TEST_LIBRARIES_e2e_upload_test tarvo_test_standin)
set(TARVO_TEST_LIBRARIES_e2e_https_test tarvo_upload tarvo_test_standin)
