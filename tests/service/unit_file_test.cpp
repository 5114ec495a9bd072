#include "service/unit_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

TEST(UnitFile, QuotesValuesAsUnitFilesReadThem) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/usr/bin/veltdriver", "\"/usr/bin/veltdriver\""},
        {"/opt/velt driver/bin", "\"/opt/velt driver/bin\""},
        {"/a/%n", "\"/a/%%n\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"a\nb\tc\x01", "\"a\\nb\\tc\\x01\""},
        {"$HOME;x", "\"$HOME;x\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(QuoteUnitValue(c.in), c.out);
    }
}

TEST(UnitFile, ExecutablePathsSystemdTakes) {
    const struct {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/usr/bin/veltdriver", true},  {"/opt/velt driver/veltdriver", true},
        {"/opt/v%1/veltdriver", true},  {"/opt/v$x/veltdriver", true},
        {"relative/veltdriver", false}, {"", false},
        {"/opt/a\"b", false},           {"/opt/a'b", false},
        {"/opt/a\\b", false},           {"/opt/a\nb", false},
        {"/opt/a\tb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ExecutablePathAllowed(c.path), c.allowed);
    }
}

TEST(UnitFile, TextOfAHardenedNotifyServiceWithItsEnvironment) {
    std::string text = BuildUnitText("VELTDriver", "/opt/velt/veltdriver",
                                     {{"VELT_REGISTRY", "/etc/velt %i/r.reg"}}, "/etc/velt %i");
    EXPECT_EQ(text,
              "[Unit]\n"
              "Description=VELTDriver device server\n"
              "\n[Service]\n"
              "Type=notify\n"
              "ExecStart=\"/opt/velt/veltdriver\"\n"
              "Environment=\"VELT_REGISTRY=/etc/velt %%i/r.reg\"\n"
              "Restart=on-failure\n"
              "RestartSec=5s\n"
              "NoNewPrivileges=yes\n"
              "ProtectSystem=full\n"
              "ReadWritePaths=\"-/etc/velt %%i\"\n"
              "ProtectKernelTunables=yes\n"
              "ProtectKernelModules=yes\n"
              "ProtectKernelLogs=yes\n"
              "ProtectControlGroups=yes\n"
              "ProtectHostname=yes\n"
              "ProtectProc=invisible\n"
              "PrivateMounts=yes\n"
              "RestrictNamespaces=yes\n"
              "RestrictRealtime=yes\n"
              "RestrictSUIDSGID=yes\n"
              "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
              "LockPersonality=yes\n"
              "SystemCallArchitectures=native\n"
              "CapabilityBoundingSet=~CAP_SYS_ADMIN CAP_SYS_PTRACE CAP_SYS_MODULE CAP_SYS_BOOT "
              "CAP_SYS_TIME CAP_NET_ADMIN CAP_MKNOD CAP_SYS_RAWIO CAP_SETUID CAP_SETGID "
              "CAP_SETPCAP CAP_SYS_CHROOT CAP_LINUX_IMMUTABLE CAP_BPF CAP_PERFMON "
              "CAP_AUDIT_CONTROL CAP_AUDIT_WRITE CAP_AUDIT_READ CAP_MAC_ADMIN CAP_MAC_OVERRIDE "
              "CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND CAP_SYS_PACCT CAP_SYS_TTY_CONFIG "
              "CAP_LEASE CAP_IPC_OWNER CAP_NET_RAW CAP_SETFCAP\n"
              "UMask=0027\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(UnitFile, EnvironmentTakenAtInstallTimeIsAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    setenv("VELT_REGISTRY", "conf/r.reg", 1);
    unsetenv("VELT_PORTS");
    auto env = InstallEnvironment();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].first, "VELT_REGISTRY");
    EXPECT_EQ(env[0].second, std::string(cwd) + "/conf/r.reg");

    setenv("VELT_PORTS", "/etc/velt/ports", 1);
    setenv("VELT_REGISTRY", "", 1);
    env = InstallEnvironment();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_EQ(env[0].first, "VELT_PORTS");
    EXPECT_EQ(env[0].second, "/etc/velt/ports");
    unsetenv("VELT_PORTS");
    unsetenv("VELT_REGISTRY");
}

TEST(UnitFile, UnitFolderFromTheEnvironment) {
    unsetenv("VELT_UNIT_DIR");
    EXPECT_EQ(UnitDirectory(), "/etc/systemd/system");
    setenv("VELT_UNIT_DIR", "/tmp/units/", 1);
    EXPECT_EQ(UnitDirectory(), "/tmp/units");
    EXPECT_EQ(UnitFilePath(UnitDirectory(), "VELTDriver"), "/tmp/units/VELTDriver.service");
    EXPECT_EQ(EnableLinkPath(UnitDirectory(), "VELTDriver"),
              "/tmp/units/multi-user.target.wants/VELTDriver.service");
    unsetenv("VELT_UNIT_DIR");
}

}  // namespace
