int unused_tracker_test;
