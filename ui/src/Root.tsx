import { useEffect, useState } from "react";
import { invoke } from "./core";
import { useI18n, useTrayLabels } from "./i18n";

interface PlatformCompatibility {
  supported: boolean;
  platform: string;
}

type Check = { state: "checking" } | { state: "answered"; answer: PlatformCompatibility } | { state: "failed"; error: string };

function errorText(error: unknown): string {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

/** Interim root view: asks the core whether this platform is supported and shows the answer. */
export function Root() {
  const { t } = useI18n();
  const [check, setCheck] = useState<Check>({ state: "checking" });
  useTrayLabels(t);

  useEffect(() => {
    let live = true;
    invoke<PlatformCompatibility>("get_platform_compatibility").then(
      (answer) => live && setCheck({ state: "answered", answer }),
      (error: unknown) => live && setCheck({ state: "failed", error: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="shell" data-check={check.state}>
      <h1>{t(check.state === "failed" ? "startup.windows.failedTitle" : "startup.windows.checkingTitle")}</h1>
      {check.state === "answered" && (
        <p className="platform-answer" data-supported={String(check.answer.supported)}>
          {check.answer.platform}
        </p>
      )}
      {check.state === "failed" && <p className="platform-answer" data-error="true">{check.error}</p>}
    </main>
  );
}
