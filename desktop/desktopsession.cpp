#include "desktopsession.h"

#include "drawingsession.h"
#include "linkcertificate.h"
#include "linksessionport.h"
#include "quendelmessages.h"
#include "scenereceiver.h"
#include "tetheringappprofile.h"
#include "tetheringmanager.h"
#include "webpadserver.h"

#include <memory>

TDesktopSession::TDesktopSession(const TLinkSettings& settings,
                                 std::function<QString()> desktopName, QObject* parent)
    : QObject(parent), fReceiver(new TSceneReceiver(this)),
      fDrawing(new TDrawingSession(*fReceiver, this)), fManager(new TTetheringManager(this)),
      fProfile(new TTetheringAppProfile(this)),
      fPort(new TLinkSessionPort(*fProfile, *fDrawing, desktopName, this))
{
    fManager->setObjectName(QStringLiteral("TetheringManager"));
    fManager->SetText(QStringLiteral("TetheringManager"));
    fManager->SetAllowedAdapters(QStringLiteral("Network"));
    fManager->SetSettings(settings);
    fManager->SetDisplayName(desktopName());
    fManager->OnUnPairManager = [this](QObject*, const TTetheringManagerInfo& manager) {
        fPort->UnPaired(manager);
    };
    fManager->OnPairManager = [this](QObject*, const TTetheringManagerInfo& manager) {
        Q_EMIT Paired(manager, VerificationCode(fManager->Fingerprint(), manager.Fingerprint));
    };
    fProfile->setObjectName(QStringLiteral("TetheringAppProfile"));
    fProfile->SetText(QStringLiteral("TetheringAppProfile"));
    fProfile->SetGroup(QuendelMessages::Group);
}

TDesktopSession::~TDesktopSession()
{
    delete fWebPad;
    delete fProfile;
    delete fManager;
    delete fPort;
}

bool TDesktopSession::StartWebPad(TWebPadSettings settings, QString& error)
{
    auto server = std::make_unique<TWebPadServer>(std::move(settings), fDrawing, this);
    if (!server->Start(error))
        return false;
    delete fWebPad;
    fWebPad = server.release();
    return true;
}

bool TDesktopSession::Start()
{
    fProfile->SetManager(fManager);
    return fManager->Enabled();
}
