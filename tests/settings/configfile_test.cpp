// The config file: where each setting comes from, and a password that others could read.
#include "configfile.h"
#include "linkcommandline.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// A config folder of our own, with the link variables of the environment unset, for one test.
class ConfigFile : public ::testing::Test
{
protected:
    // The members are built before this body runs, so fDir already names an existing folder here.
    // Each variable is read before it is unset, and the destructor puts back what was read.
    ConfigFile()
    {
        for (const char* name : kVariables) {
            // The flag is kept beside the value so that a variable set to an empty text is
            // restored as such, and one that was not set is unset again.
            fSaved.push_back({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
            qunsetenv(name);
        }
        // This has to follow the loop: XDG_CONFIG_HOME is itself in kVariables, so a value set
        // earlier would be saved as the original and then unset.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(fDir.path()));
    }
    ~ConfigFile() override
    {
        for (const Saved& saved : fSaved) {
            if (saved.set)
                qputenv(saved.name, saved.value);
            else
                qunsetenv(saved.name);
        }
    }

    // Replaces the whole file, so a test may call it again with other text or permissions. The
    // permissions are set last and explicitly, whatever the process's umask gave the new file. A
    // failed ASSERT leaves only this helper; the calling test runs on.
    void write(const QByteArray& text, QFileDevice::Permissions permissions)
    {
        QFile file(TConfigFile::Path());
        ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    }

    QDir folder() const { return QDir(fDir.path()); }

private:
    // A test that sets a variable outside this list would leave it set for the tests that run
    // after it in the same process.
    static constexpr const char* kVariables[] = {"XDG_CONFIG_HOME", "QUENDEL_PORT",
                                                 "QUENDEL_DISCOVERY_PORT", "QUENDEL_PASSWORD"};
    struct Saved
    {
        const char* name;
        QByteArray value;
        bool set;
    };
    QTemporaryDir fDir;
    std::vector<Saved> fSaved;
};

// Mode 600. The tests add ReadOther to it, giving 604, for a file that others could read.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

TEST_F(ConfigFile, OptionsOverTheEnvironmentOverTheFileOverTheDefaults)
{
    // The commas of the broadcast list separate two addresses, while those inside the quoted
    // password and folder must survive as text.
    write("[link]\nport=50000\nbroadcast=127.0.0.255, "
          "127.1.255.255\ndiscovery-port=50100\npassword=\"from the file, with a comma\"\n"
          "[recording]\nfolder=\"/srv/lessons, 2026\"\n",
          kOwnerOnly);
    struct Case
    {
        const char* what;
        QList<QByteArray> environment;
        QStringList options;
        quint16 port;
        quint16 discoveryPort;
        QString password;
    };
    // Each row overrides only part of the file. In the last one the option's 50002 beats the
    // variable's 50001, and the password comes from the file again because no variable gives one.
    const std::vector<Case> cases = {
        {"the file", {}, {}, 50000, 50100, QStringLiteral("from the file, with a comma")},
        {"the environment over the file",
         {"QUENDEL_PORT=50001", "QUENDEL_PASSWORD=from the environment"},
         {},
         50001,
         50100,
         QStringLiteral("from the environment")},
        {"an option over both",
         {"QUENDEL_PORT=50001"},
         {QStringLiteral("--port"), QStringLiteral("50002")},
         50002,
         50100,
         QStringLiteral("from the file, with a comma")},
    };
    for (const Case& c : cases) {
        // Only the parts before and after the first equals sign are used, so a value in the table
        // must not contain one.
        for (const QByteArray& assignment : c.environment)
            qputenv(assignment.split('=')[0], assignment.split('=')[1]);
        QList<QByteArray> arguments = {"program"};
        for (const QString& option : c.options)
            arguments << option.toLocal8Bit();
        // The pointers are taken once the list is complete, since appending could move the texts.
        // The loop goes by reference so that they point into the list itself, which outlives the
        // call.
        std::vector<char*> argv;
        for (QByteArray& argument : arguments)
            argv.push_back(argument.data());
        TLinkSettings settings;
        EXPECT_EQ(ReadLinkCommandLine(int(argv.size()), argv.data(), QStringLiteral("program"),
                                      QStringLiteral("1"), QString(), settings),
                  std::nullopt)
            << c.what;
        EXPECT_EQ(settings.Port, c.port) << c.what;
        EXPECT_EQ(settings.DiscoveryPort, c.discoveryPort) << c.what;
        EXPECT_EQ(settings.Password, c.password) << c.what;
        EXPECT_EQ(settings.BroadcastAddresses,
                  QList<QHostAddress>({QHostAddress(QStringLiteral("127.0.0.255")),
                                       QHostAddress(QStringLiteral("127.1.255.255"))}))
            << c.what;
        // Without this the password of the second row would still be set in the third, which
        // expects the one from the file.
        for (const QByteArray& assignment : c.environment)
            qunsetenv(assignment.split('=')[0]);
    }
    TConfigFile config;
    QString error;
    ASSERT_TRUE(config.Load(error)) << error.toStdString();
    EXPECT_EQ(config.RecordingFolder(), QStringLiteral("/srv/lessons, 2026"));
}

TEST_F(ConfigFile, APasswordOthersCouldReadStopsTheProgramWithoutShowingIt)
{
    const QByteArray secret = "a secret no log may show";
    QProcess peer;
    // The environment is copied after the fixture changed it, so the child process looks for its
    // config in the temporary folder.
    peer.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // Runs the real program to its end and returns what it wrote to standard error. Nothing
    // creates missing.txt, so a run that accepts the config still ends with a message of its own,
    // which tells the two outcomes apart.
    auto run = [&] {
        peer.start(QStringLiteral(QUENDEL_PEER),
                   {QStringLiteral("send"), folder().filePath(QStringLiteral("missing.txt"))});
        EXPECT_TRUE(peer.waitForFinished(30000));
        return QString::fromLocal8Bit(peer.readAllStandardError());
    };

    write("[link]\npassword=" + secret + "\n", kOwnerOnly | QFileDevice::ReadOther);
    const QString refused = run();
    EXPECT_EQ(peer.exitCode(), 1);
    EXPECT_TRUE(refused.contains(QStringLiteral("chmod 600"))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(QString::fromLatin1(secret))) << refused.toStdString();

    // Readable by its owner alone, the file is used: the program goes on to its command.
    write("[link]\npassword=" + secret + "\nport=not a port\n", kOwnerOnly);
    const QString used = run();
    EXPECT_TRUE(used.contains(
        QStringLiteral("cannot read %1").arg(folder().filePath(QStringLiteral("missing.txt")))))
        << used.toStdString();
    // A port that is no number is reported by its key but does not stop the program: the same
    // output also holds the complaint about missing.txt.
    EXPECT_TRUE(used.contains(QStringLiteral("link/port"))) << used.toStdString();
    EXPECT_FALSE(used.contains(QString::fromLatin1(secret))) << used.toStdString();
}

TEST_F(ConfigFile, TheRoomsBrokerAndSecretAreForItsOwnerAlone)
{
    const struct
    {
        QByteArray line;
        bool secret;
    } cases[] = {
        {"name=\"Room 4, physics\"", false},
        {"broker=\"mqtts://room4:pw@broker.example\"", true},
        {"secret=\"a room secret\"", true},
    };
    // Each line is alone in the file, so a refusal can come only from that key. The name may be
    // read by others and must load without a word about chmod.
    for (const auto& c : cases) {
        write("[room]\n" + c.line + "\n", kOwnerOnly | QFileDevice::ReadOther);
        TConfigFile config;
        QString error;
        EXPECT_EQ(config.Load(error), !c.secret) << c.line.toStdString();
        EXPECT_EQ(error.contains(QStringLiteral("chmod 600")), c.secret) << error.toStdString();
    }
    write("[room]\n" + cases[0].line + "\n" + cases[1].line + "\n" + cases[2].line + "\n",
          kOwnerOnly);
    TConfigFile config;
    QString error;
    ASSERT_TRUE(config.Load(error)) << error.toStdString();
    EXPECT_EQ(config.Room(QStringLiteral("name")), QStringLiteral("Room 4, physics"));
    EXPECT_EQ(config.Room(QStringLiteral("broker")),
              QStringLiteral("mqtts://room4:pw@broker.example"));
    EXPECT_EQ(config.Room(QStringLiteral("secret")), QStringLiteral("a room secret"));
}

TEST_F(ConfigFile, AGarbledFileIsRefusedNamingItsLine)
{
    write("[link]\nport = 47111\n\n; a comment\ndiscovery-port 47110\n", kOwnerOnly);
    TConfigFile config;
    QString error;
    EXPECT_FALSE(config.Load(error));
    EXPECT_TRUE(error.contains(QStringLiteral("line 5"))) << error.toStdString();
    EXPECT_TRUE(error.contains(QStringLiteral("\"discovery-port 47110\""))) << error.toStdString();
}

} // namespace
