#pragma once

#include "tetheringtypes.h"
#include "uScene.h"

#include <QObject>

// What the desktop does with what its peers send: a "SceneUpdate" stream becomes one action
// applied to the scene, and an unpair clears it. Anything else a peer sends is logged and
// dropped, never silently. Lives on the UI thread, with the scene.
class TSceneReceiver : public QObject
{
    Q_OBJECT

public:
    explicit TSceneReceiver(QObject* parent = nullptr);

    // The scene changes go to; without one, nothing is applied.
    void SetScene(TScene* scene) { fScene = scene; }
    TScene* Scene() const { return fScene; }

    // Decodes the first action of a "SceneUpdate" stream and applies it.
    void ResourceReceived(const TRemoteResource& resource);
    // Applies one action as if `sender` had sent it.
    void Apply(TSceneAction action, const TTetheringProfileInfo& sender = {});
    // Empties the scene: a peer's manager unpaired.
    void Clear(const TTetheringManagerInfo& manager = {});

Q_SIGNALS:
    // After the action has been applied to the scene.
    void ActionApplied(const TSceneAction& action, const TTetheringProfileInfo& sender);
    // After the scene has been cleared because `manager` unpaired.
    void SceneCleared(const TTetheringManagerInfo& manager);

private:
    TScene* fScene = nullptr;
};
