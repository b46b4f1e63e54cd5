int unused_service_test;
