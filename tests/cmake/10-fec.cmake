# FEC packetizer: codec, frame packer, group encoder, packer, flat interface, round trip.
plx_add_test(fec_wfec_tests SOURCES test_wfec.cpp)
plx_add_test(fec_framepacker_tests SOURCES test_FramePacker.cpp)
plx_add_test(fec_encoder_tests SOURCES test_FecEncoder.cpp)
plx_add_test(fec_packer_tests SOURCES test_FecPacker.cpp)
plx_add_test(fec_stream_tests SOURCES test_FecStream.cpp)
# the log sink is process-wide and the first one stays: its rules get a binary of their own
plx_add_test(fec_log_tests SOURCES test_FecLog.cpp)
plx_add_test(fec_roundtrip_tests SOURCES test_fec_roundtrip.cpp)
