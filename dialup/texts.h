// Status sentences left in RegistreA, code page 437 bytes.
#pragma once

#include <string>

namespace dialup::texts {

inline const std::string FichierIntrouvable = "Fichier Introuvable";
inline const std::string ScanHeader = "Scan header d\x82" "but";
inline const std::string TimeOut = "Time-Out";
inline const std::string timeOut = "time-Out";
inline const std::string Fatal = "Fatal";
inline const std::string EspaceInsuffisant = "Espace disque insuffisant";
inline const std::string ProblemeDisque = "Probl\x8A" "me disque. ";
inline const std::string ReconstructionFiable = "Reconstruction fiable";
inline const std::string LiaisonDefectueuse = "Liaison d\x82" "fectueuse";
inline const std::string LiaisonDefectueuse2 = "Liaison d\x82" "fectueuse 2";
inline const std::string TransfertInterrompu = "Tranfert interrompu";
inline const std::string Recu = " re\x87u";
inline const std::string ParfaitRecu = "Fichier parfaitement int\x8Agre";
inline const std::string RepriseAuBloc = "Reprise au bloc ";
inline const std::string EnvoiHeader = "Envoi header";
inline const std::string FichierRefuse = "Fichier refus\x82";
inline const std::string NumeroIncomprehensible = "N\xF8 de bloc incompr\x82hensible: ";
inline const std::string RepriseApresErreur = "Reprise apr\x8As erreur";
inline const std::string Envoye = " envoy\x82";
inline const std::string RRSIncomprehensible = "RRS incompr\x82hensible: ";
inline const std::string ReconstRapide = "Reconst rapide bloc ";
inline const std::string Reconstruction = "Reconstruction ";
inline const std::string ParfaitEnvoye = "Fichier parfaitement int\x8Agre.";
// A channel buffer that could not be allocated.
inline const std::string MemoireInsuffisante = "M\x82moire insuffisante";

inline const std::string Banner = "DLL VEDEDEVU Version \xE1" "1.0 install\x82" "e";
inline const std::string Goodbye = "DLL VEDEDEVU d\x82sinstall\x82" "e";

}  // namespace dialup::texts
